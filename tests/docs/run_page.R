# Runs the examples of one page of docs/ as a user would paste them: the
# page's ```r blocks in order in one fresh Rscript, then its ```sh blocks in
# order in one bash, both in a scratch folder that looks like the repository
# root (build/lib, build/bin and data/ link to the tree under test), so the
# pages' paths need no rewriting.
# A helper that a page defines (a function assigned at the top level) is a
# recipe that users copy into sessions of their own, where the page's other
# variables do not exist: it runs here in an environment that holds the
# attached packages and the page's helpers only, so one that reads a
# variable of the page (a size, say) fails here as it would there.
#   Rscript run_page.R PAGE SOURCE_DIR LIB_DIR BIN_DIR
# Exits 77 (skipped) when the page needs the Fashion-MNIST files and they
# are not unpacked.
args <- commandArgs(TRUE)
page <- args[1]; src <- args[2]; libdir <- args[3]; bindir <- args[4]

lines <- readLines(page)
blocks <- function(lang) {
  open <- grep(paste0("^```", lang, "\\s*$"), lines)
  close <- grep("^```\\s*$", lines)
  lapply(open, function(o) {
    e <- min(close[close > o])
    if (e == o + 1) character(0) else lines[(o + 1):(e - 1)]
  })
}
# The top-level assignments of a function in a block of R code, as the name
# and the block line that ends each.
helpers <- function(code) {
  exprs <- parse(text = code, keep.source = TRUE)
  found <- Map(function(e, ref) {
    defines <- is.call(e) && is.name(e[[1]]) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]) &&
      is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))
    if (defines) list(name = as.character(e[[2]]), line = ref[3])
  }, as.list(exprs), attr(exprs, "srcref"))
  Filter(Negate(is.null), found)
}
# A block with each helper moved into the helpers' environment as soon as it
# is defined.
isolate <- function(code) {
  for (h in rev(helpers(code)))
    code <- append(code, sprintf(".vex_isolate(\"%s\")", h$name), after = h$line)
  code
}
isolation <- c(
  ".vex_helpers <- new.env(parent = parent.env(globalenv()))",
  ".vex_isolate <- function(name) {",
  "  f <- get(name, envir = globalenv())",
  "  environment(f) <- .vex_helpers",
  "  assign(name, f, envir = .vex_helpers)",
  "  assign(name, f, envir = globalenv())",
  "}")
rcode <- lapply(blocks("r"), isolate)
shcode <- blocks("sh")
if (length(rcode) + length(shcode) == 0) {
  cat("no examples in", page, "\n")
  quit(status = 1)
}
if (any(grepl("data/fashion-mnist", unlist(c(rcode, shcode)), fixed = TRUE)) &&
    !file.exists(file.path(src, "data", "fashion-mnist", "train-images-idx3-ubyte"))) {
  cat("data/fashion-mnist is not unpacked (scripts/fashion-mnist.sh): skipped\n")
  quit(status = 77)
}

work <- tempfile("docs-")
dir.create(file.path(work, "build"), recursive = TRUE)
links <- c(file.symlink(normalizePath(libdir), file.path(work, "build", "lib")),
           file.symlink(normalizePath(bindir), file.path(work, "build", "bin")),
           file.symlink(normalizePath(file.path(src, "data")), file.path(work, "data")))
if (!all(links)) stop("cannot link the build tree into ", work)
home <- setwd(work)

run <- function(command, script, label) {
  cat(sprintf("==== %s: %d block(s)\n", label, length(script$blocks)))
  path <- file.path(work, script$file)
  writeLines(c(script$preamble, unlist(lapply(seq_along(script$blocks), function(i)
    c(sprintf(script$mark, i), script$blocks[[i]])))), path)
  status <- system2(command, c(script$args, path))
  if (status != 0) {
    cat(sprintf("FAIL: the %s examples of %s ended with status %d\n", label, basename(page), status))
    quit(status = 1)
  }
}
if (length(rcode) > 0)
  run(file.path(R.home("bin"), "Rscript"),
      list(blocks = rcode, file = "page.R", args = "--vanilla", mark = "cat('---- example %d\\n')",
           preamble = isolation), "R")
if (length(shcode) > 0)
  run("bash", list(blocks = shcode, file = "page.sh", args = character(0),
                   mark = "set -euo pipefail; echo '---- example %d'"), "sh")
setwd(home)
unlink(work, recursive = TRUE)
cat(basename(page), ": every example ran\n")
