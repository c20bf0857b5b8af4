# One training epoch through vexdlTrainModel against the same net, optimizer
# and batch size in torch on the CPU, in one run, both followed by scoring
# the 10,000 test images. Two nets:
#   fashion  the demonstration's net on Fashion-MNIST (60,000 images);
#   cifar    a LeNet-like net (conv 5x5x20, max pool, conv 5x5x50, max pool,
#            FC 500, FC 10) on a CIFAR-10-like data set of 50,000 32 x 32 x 3
#            images written for the run (ten noisy class prototypes).
#
#   Rscript bench/bench_dnx_epoch.R build/lib/vexdplus.so data/fashion-mnist [fashion|cifar|both]
#
# Both sides use every CPU this process may run on (run it under taskset to
# compare at fewer). Torch runs four times: its own threads with its BLAS
# (OpenBLAS) at one thread (its usual setting) or at as many threads as
# torch, each with and without subnormal floats flushed
# (torch.set_flush_denormal(True), as vexdplus's deep-learning calls flush
# them); the fastest is the peer. Prints the elapsed seconds, the test
# accuracy of each side and the ratio (vexdplus time / torch time) next to
# its goal.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
fashion <- normalizePath(if (length(args) >= 2) args[[2]] else "data/fashion-mnist")
which <- if (length(args) >= 3) args[[3]] else "fashion"
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))

batch <- 64L
goal <- 1.3
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
work <- file.path(tempdir(), "epoch")
dir.create(work, showWarnings = FALSE)
cpus <- length(parallel::mcaffinity())
python <- "/usr/bin/python3"

lenet <- "name: 'lenet'
network { sequence { name: 'net'
  item { convolutional { name: 'conv1' activation { type: RELU }
         param { filters: 20 kernel { shape { x: 5 y: 5 } padding: PADDING_VALID } biases {} } } }
  item { pooling { name: 'pool1' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } }
  item { convolutional { name: 'conv2' activation { type: RELU }
         param { filters: 50 kernel { shape { x: 5 y: 5 } padding: PADDING_VALID } biases {} } } }
  item { pooling { name: 'pool2' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } }
  item { fully_connected { name: 'fc1' output: 500 activation { type: RELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } }
} }
data_transform { mean_data_file: 'data-mean.bin' }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.001 }"

cases <- list(
  fashion = list(
    title = "Fashion-MNIST demonstration net", format = "mnist", dir = fashion, shape = c(28L, 28L), channels = 1L,
    train = 60000, model = sub("fashion-mean.bin", "data-mean.bin",
                               paste(readLines(file.path(here, "..", "scripts", "fashion-net.prototxt")), collapse = "\n"),
                               fixed = TRUE),
    load = '
X, y, images, yt = fashion(DIR)
Xt = torch.from_numpy(images).float()
',
    net = 'demo_net()'),
  cifar = list(
    title = "LeNet-like net on CIFAR-10-like data", format = "cifar10", dir = file.path(work, "cifar"),
    shape = c(32L, 32L), channels = 3L, train = 50000, model = lenet,
    load = '
def part(names):
    r = np.concatenate([np.fromfile(os.path.join(DIR, n), np.uint8).reshape(-1, 3073) for n in names])
    return torch.tensor(r[:, 1:].reshape(-1, 3, 32, 32), dtype=torch.float32), torch.tensor(r[:, 0].astype(np.int64))
X, y = part(["data_batch_%d.bin" % k for k in range(1, 6)])
Xt, yt = part(["test_batch.bin"])
',
    net = 'F.Sequential(F.Conv2d(3, 20, 5), F.ReLU(), F.MaxPool2d(2), F.Conv2d(20, 50, 5), F.ReLU(), F.MaxPool2d(2),
                       F.Flatten(), F.Linear(1250, 500), F.ReLU(), F.Linear(500, 10))'))

# CIFAR-10's binary files (a label byte, then the red, green and blue planes
# of 32 x 32 bytes), each image a class prototype blended with noise.
write_cifar <- function(dir) {
  dir.create(dir, showWarnings = FALSE)
  script <- file.path(work, "cifar.py")
  writeLines(sprintf('
import os, numpy as np
rng = np.random.default_rng(7)
protos = rng.integers(0, 256, (10, 3072))
for name in ["data_batch_%%d.bin" %% k for k in range(1, 6)] + ["test_batch.bin"]:
    labels = rng.integers(0, 10, 10000)
    images = 0.4 * protos[labels] + 0.6 * rng.integers(0, 256, (10000, 3072))
    np.concatenate([labels[:, None], images], 1).astype(np.uint8).tofile(os.path.join("%s", name))
', dir), script)
  system2(python, script)
}

torch_epoch <- function(case, batches, setting) {
  script <- file.path(work, "epoch.py")
  writeLines(c(sprintf('
import os, sys
os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[1]  # read when torch loads its BLAS
sys.path.insert(0, "%s")
from torch_peer import *
flush_subnormals(sys.argv[2] == "1")', here),
    sprintf('DIR = "%s"', case$dir), case$load, sprintf('
m = %s
seconds, cpu, accuracy = train_and_score(m, X, y, Xt, yt, %d, %d)
print(seconds, accuracy, threads)
', case$net, batches, batch)), script)
  scan(text = system2(python, c(script, setting$blas, as.integer(setting$flush)), stdout = TRUE), quiet = TRUE)
}

run_case <- function(case) {
  if (case$format == "cifar10") write_cifar(case$dir)
  batches <- as.integer(ceiling(case$train / batch))
  features <- prod(case$shape) * case$channels
  invisible(.C("vexdlTrainDataMean", case$format, case$dir, case$shape, case$channels, "", "",
               file.path(work, "data-mean.bin"), 0L))
  m <- .C("vexdlCreateModel", case$model, case$format, work, case$shape, case$channels, len = 0L, classes = 0L,
          mean = single(features), 0L)
  ours <- system.time(
    r <- .C("vexdlTrainModel", case$model, case$format, case$dir, case$shape, case$channels, "", "",
            params = single(m$len), m$len, m$mean, as.integer(features), 0L, batches, batches + 1L, batch,
            as.single(0.001), 1L, costs = single(batches), result = single(1), 42L, 0L)
  )[["elapsed"]]
  settings <- list(usual = list(blas = 1L, flush = FALSE), `BLAS threads too` = list(blas = cpus, flush = FALSE),
                   `subnormals flushed` = list(blas = 1L, flush = TRUE),
                   `subnormals flushed, BLAS threads too` = list(blas = cpus, flush = TRUE))
  runs <- lapply(settings, function(setting) torch_epoch(case, batches, setting))
  theirs <- runs[[which.min(sapply(runs, `[`, 1))]]
  cat(sprintf("%s: one epoch (%d batches of %d) and scoring the 10,000 test images, %d CPUs\n", case$title, batches,
              batch, as.integer(theirs[3])))
  for (k in names(runs))
    cat(sprintf("  torch, %s (BLAS at %d thread%s): %7.1f s (test accuracy %.2f%%)\n", k, settings[[k]]$blas,
                if (settings[[k]]$blas == 1) "" else "s", runs[[k]][1], 100 * runs[[k]][2]))
  cat(sprintf("  vexdplus %7.1f s (test accuracy %.2f%%), torch's best %7.1f s, ratio %.2fx (goal: at most %.1fx)%s\n",
              ours, 100 * (1 - r$result), theirs[1], ours / theirs[1], goal,
              if (ours / theirs[1] > goal) "  MISSED" else ""))
}

for (name in if (which == "both") names(cases) else which) run_case(cases[[name]])
invisible(.C("onUnload"))
