# A/B of builds on Fashion-MNIST nets (the demonstration's, and the MLP
# 784-256-10): one training epoch (batches of 64, Adam 0.001) with the
# scoring of the 10,000 test images that vexdlTrainModel ends with, then
# vexdlPredict of the 10,000 test images three times, as R calls them. The
# builds run interleaved on the same pinned CPUs (each round alternates which
# goes first), so that a load that comes and goes on a shared machine falls
# on all alike; with --torch the peer runs in every round too, in two
# settings: torch.set_num_threads(N) with its BLAS at one thread, and the
# same with subnormal floats flushed (torch.set_flush_denormal(True), as
# vexdplus's deep-learning calls flush them); each is reported, and the
# builds are compared with the faster.
#
#   Rscript bench/bench_dnx_ab.R [options] A B [C ...]
#
# Each build: a built vexdplus.so, or a commit of this repository, which is
# exported (git archive) and built under the work directory (honours
# CMAKE_CXX_COMPILER_LAUNCHER and CCACHE_BASEDIR from the environment).
# Options:
#   --cpus LIST     CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
#                   four this process may use); a run at N CPUs takes the
#                   first N of them
#   --counts LIST   CPU counts to run at (default 2,4)
#   --rounds N      rounds (default 5)
#   --nets LIST     nets to run, of demo and mlp (default demo)
#   --batches N     training steps of a run (default 938, one epoch)
#   --data DIR      Fashion-MNIST (default data/fashion-mnist)
#   --work DIR      builds and scratch files (default build-ab)
#   --jobs N        build jobs (default 4)
#   --torch         time torch in every round as well
#
# Prints, per CPU count and side, the median seconds with the range (min to
# max) and the median CPU seconds, then each later build against A (B / A,
# ...) as the median and range of the ratios of each round's pair (elapsed
# and CPU seconds), which is what tells a change on a loaded machine: keep a
# change when its range of ratios stays below 1.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
top <- normalizePath(file.path(here, ".."))
shape <- c(28L, 28L)
batch <- 64L
predictions <- 3L

model_text <- function(net) {
  file <- if (net == "mlp") file.path(top, "bench", "fashion-mlp.prototxt") else
    file.path(top, "scripts", "fashion-net.prototxt")
  paste(readLines(file), collapse = "\n")
}

# One run of a build at the CPUs it was started on: "epoch seconds cpu
# accuracy" and one "predict seconds cpu" line per prediction.
child <- function(lib, dir, work, batches, net) {
  dyn.load(lib)
  invisible(capture.output(.C("onLoadEx", "")))
  model <- model_text(net)
  m <- .C("vexdlCreateModel", model, "mnist", work, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)
  t <- system.time(r <- .C("vexdlTrainModel", model, "mnist", dir, shape, 1L, "", "", params = single(m$len), m$len,
                           m$mean, 784L, 0L, batches, batches + 1L, batch, as.single(0.001), 1L,
                           costs = single(batches), result = single(1), 42L, 0L))
  cat("epoch", t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], 1 - r$result, "\n")
  images <- readBin(file.path(dir, "t10k-images-idx3-ubyte"), "raw", 16 + 784 * 10000)[-(1:16)]
  for (i in seq_len(predictions)) {
    t <- system.time(.C("vexdlPredict", model, shape, 1L, r$params, m$len, m$mean, 784L, 10L, 10000L, images,
                        out = single(1e5), 0L))
    cat("predict", t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], "\n")
  }
  invisible(.C("onUnload"))
}
if (length(args) >= 1 && args[[1]] == "--child") {
  child(args[[2]], args[[3]], args[[4]], as.integer(args[[5]]), args[[6]])
  quit(save = "no")
}

option <- function(name, default) {
  k <- match(name, args)
  if (is.na(k)) return(default)
  value <- args[[k + 1]]
  args <<- args[-c(k, k + 1)]
  value
}
source(file.path(here, "bench_cpus.R"))
cpus <- bench_cpus(args)
pinned <- cpus$pinned
args <- cpus$args
counts <- as.integer(strsplit(option("--counts", "2,4"), ",")[[1]])
rounds <- as.integer(option("--rounds", "5"))
batches <- as.integer(option("--batches", "938"))
nets <- strsplit(option("--nets", "demo"), ",")[[1]]
if (!all(nets %in% c("demo", "mlp"))) stop("--nets takes demo and mlp")
fashion <- normalizePath(option("--data", file.path(top, "data", "fashion-mnist")))
work <- option("--work", file.path(top, "build-ab"))
jobs <- option("--jobs", "4")
with_torch <- "--torch" %in% args
args <- args[args != "--torch"]
if (length(args) < 2) stop("two builds at least are needed: A and B (a vexdplus.so or a commit)")
if (max(counts) > length(pinned)) stop("fewer CPUs to pin to than the largest count")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
work <- normalizePath(work)
python <- "/usr/bin/python3"

run <- function(command, arguments, ...) {
  if (system2(command, arguments, ...) != 0) stop(command, " failed")
}

# The library of a side: a .so as it is, or a commit built once per commit id.
library_of <- function(side) {
  if (grepl("\\.so$", side)) return(normalizePath(side))
  id <- system2("git", c("-C", top, "rev-parse", "--short=12", paste0(side, "^{commit}")), stdout = TRUE)
  tree <- file.path(work, id)
  lib <- file.path(tree, "build", "lib", "vexdplus.so")
  if (!file.exists(lib)) {
    dir.create(tree, showWarnings = FALSE)
    run("sh", c("-c", shQuote(sprintf("git -C '%s' archive %s | tar -x -C '%s'", top, id, tree))))
    run("cmake", c("-S", tree, "-B", file.path(tree, "build"), "-DVEX_BACKEND=cpu", "-DCMAKE_BUILD_TYPE=Release"),
        stdout = FALSE)
    run("cmake", c("--build", file.path(tree, "build"), "--target", "vexdplus", "-j", jobs), stdout = FALSE)
  }
  lib
}
libs <- setNames(vapply(args, library_of, ""), LETTERS[seq_along(args)])
builds <- names(libs)

# The mean file the description names, from the training images.
dyn.load(libs[["A"]])
invisible(capture.output(.C("onLoadEx", "")))
invisible(.C("vexdlTrainDataMean", "mnist", fashion, shape, 1L, "", "", file.path(work, "fashion-mean.bin"), 0L))
invisible(.C("onUnload"))
dyn.unload(libs[["A"]])

# The torch script: its arguments are the net and whether to flush subnormals.
torch_script <- tempfile("torch_ab", work, ".py")  # runs that share the work directory keep their own
writeLines(sprintf('
import sys
sys.path.insert(0, "%s")
from torch_peer import *
flush_subnormals(sys.argv[2] == "1")
X, y, images, yt = fashion("%s")
m = mlp_net() if sys.argv[1] == "mlp" else demo_net()
seconds, cpu, accuracy = train_and_score(m, X, y, torch.from_numpy(images).float(), yt, %d, %d)
print("epoch", seconds, cpu, accuracy)
for chunk, seconds, cpu in predict_times(m, images, X.mean(0), %d):
    print("predict%%d" %% chunk, seconds, cpu)
', here, fashion, batches, batch, predictions), torch_script)
torch_sides <- c(torch = "0", `torch-flush` = "1")

# One run of a side at n CPUs: a table of step, seconds, cpu seconds (and
# accuracy for the epoch).
one_run <- function(side, n, net) {
  cpus <- taskset_cpus(pinned, n)
  peer <- side %in% names(torch_sides)
  out <- if (peer) {
    system2("taskset", c(cpus, python, torch_script, net, torch_sides[[side]]), stdout = TRUE)
  } else {
    system2("taskset", c(cpus, file.path(R.home("bin"), "Rscript"), file.path(here, "bench_dnx_ab.R"), "--child",
                         libs[[side]], fashion, work, batches, net), stdout = TRUE)
  }
  t <- read.table(text = out, fill = TRUE, col.names = c("step", "seconds", "cpu", "accuracy"))
  if (peer) {
    # Torch's prediction at its faster way: the whole set or by 1,000.
    whole <- t[t$step == "predict10000", ]
    chunks <- t[t$step == "predict1000", ]
    best <- if (median(whole$seconds) <= median(chunks$seconds)) whole else chunks
    t <- rbind(t[t$step == "epoch", ], transform(best, step = "predict"))
  }
  t
}

peers <- if (with_torch) names(torch_sides) else character(0)
sides <- c(builds, peers)
results <- list()
cat(sprintf("%s: %s\n", builds, libs), sep = "")
cat(sprintf("pinned to CPUs %s; %d batches of %d; load average at start %s\n", paste(pinned, collapse = ","), batches,
            batch, paste(readLines("/proc/loadavg"), collapse = "")))
for (round in seq_len(rounds)) {
  for (net in nets) {
    for (n in counts) {
      order <- if (round %% 2 == 1) sides else rev(sides)
      for (side in order) {
        t <- one_run(side, n, net)
        results[[length(results) + 1]] <- cbind(t, side = side, n = n, round = round, net = net)
      }
    }
  }
  cat(sprintf("round %d done, load average %s\n", round, readLines("/proc/loadavg")))
}
all <- do.call(rbind, results)
# A run's prediction figure is the median of its calls.
per_run <- aggregate(cbind(seconds, cpu, accuracy) ~ step + side + n + round + net, all, median,
                     na.action = na.pass)

span <- function(x) sprintf("%6.2f s [%6.2f, %6.2f]", median(x), min(x), max(x))
titles <- c(demo = "the demonstration's net", mlp = "the MLP 784-256-10")
for (net in nets) for (step in c("epoch", "predict")) {
  cat(sprintf("\n%s, %s (%s): median [min, max] over %d rounds\n", titles[[net]], step,
              if (step == "epoch") sprintf("%d training steps and scoring the test set", batches)
              else "10,000 test images, median of 3 calls per run", rounds))
  for (n in counts) {
    cat(sprintf("  %d CPUs\n", n))
    r <- per_run[per_run$step == step & per_run$n == n & per_run$net == net, ]
    for (side in sides) {
      s <- r[r$side == side, ]
      cat(sprintf("    %-11s %s, CPU %6.1f s%s\n", side, span(s$seconds), median(s$cpu),
                  if (step == "epoch") sprintf(", test accuracy %.4f", median(s$accuracy)) else ""))
    }
    paired <- function(x, y, what = "seconds") {
      a <- r[r$side == x, ]
      b <- r[r$side == y, ]
      b[[what]][match(a$round, b$round)] / a[[what]]
    }
    for (side in builds[-1]) {
      q <- paired("A", side)
      c <- paired("A", side, "cpu")
      cat(sprintf("    %s / A  %.3f [%.3f, %.3f] (paired by round); CPU seconds %.3f [%.3f, %.3f]\n", side, median(q),
                  min(q), max(q), median(c), min(c), max(c)))
    }
    if (with_torch) {
      # torch's best setting: the one with the smaller median.
      best <- peers[which.min(sapply(peers, function(p) median(r$seconds[r$side == p])))]
      for (side in builds) {
        q <- 1 / paired(side, best)
        cat(sprintf("    %s / %s (torch's best) %.2f [%.2f, %.2f]\n", side, best, median(q), min(q), max(q)))
      }
    }
  }
}
unlink(torch_script)
