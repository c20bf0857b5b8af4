# The CPUs that a benchmark pins its runs to, taken from its command line:
#
#   --cpus LIST   CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
#                 four this process may use); a run at N CPUs takes the
#                 first N of them
#
# Sourced by the benchmarks that pin (bench_svm.R, bench_dist.R,
# bench_hclust.R, bench_kendall.R, bench_gp.R, bench_dnx_ab.R):
#
#   source(file.path(here, "bench_cpus.R"))
#   cpus <- bench_cpus(args)        # args without "--cpus LIST"
#   system2("taskset", c(taskset_cpus(cpus$pinned, 2), program, ...))

# The CPU numbers of a list such as "4-7" or "2,3,6,7".
cpu_list <- function(text) {
  unlist(lapply(strsplit(text, ",")[[1]], function(part) {
    range <- suppressWarnings(as.integer(strsplit(part, "-")[[1]]))
    if (length(range) == 2 && !anyNA(range) && range[1] <= range[2]) seq(range[1], range[2])
    else if (length(range) == 1 && !is.na(range)) range
    else stop("--cpus: '", part, "' is neither a CPU nor a range of CPUs such as 4-7")
  }))
}

# list(pinned = the CPUs to pin to, args = args without the option), from the
# trailing arguments of the command line.
bench_cpus <- function(args) {
  k <- match("--cpus", args)
  if (is.na(k)) {
    mask <- parallel::mcaffinity() - 1L
    return(list(pinned = tail(mask, 4), args = args))
  }
  if (k == length(args)) stop("--cpus needs a list of CPUs, e.g. 4-7 or 2,3,6,7")
  list(pinned = cpu_list(args[[k + 1]]), args = args[-c(k, k + 1)])
}

# taskset's arguments for a run at n CPUs: the first n of the pinned ones.
taskset_cpus <- function(pinned, n) {
  if (n > length(pinned)) stop(sprintf("a run at %d CPUs needs --cpus to name %d CPUs at least", n, n))
  c("-c", paste(pinned[seq_len(n)], collapse = ","))
}

# Runs the R script `script` again with `arguments` at each count of CPUs,
# pinned to the first so many of `pinned`, with the environment variable
# `child` set to the count (which tells the script that it is the run).
rerun_pinned <- function(script, arguments, child, pinned, counts = c(2, 4)) {
  if (!nzchar(Sys.which("taskset"))) stop("taskset is not installed")
  for (n in counts) {
    status <- system2("taskset", c(taskset_cpus(pinned, n), file.path(R.home("bin"), "Rscript"), "--vanilla",
                                   shQuote(script), shQuote(arguments)), env = sprintf("%s=%d", child, n))
    if (status != 0) stop("the run on ", n, " CPUs failed")
  }
}
