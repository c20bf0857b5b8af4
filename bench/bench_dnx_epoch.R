# One training epoch of the demonstration's Fashion-MNIST net through
# vexdlTrainModel against the same net, optimizer and batch size in torch on
# the CPU, in one run, both followed by scoring the 10,000 test images.
#
#   Rscript bench/bench_dnx_epoch.R build/lib/vexdplus.so data/fashion-mnist
#
# Both sides use every CPU this process may run on (run it under taskset to
# compare at fewer). Torch runs twice: in its usual setting, its own threads
# with its BLAS (OpenBLAS) at one thread, and with its BLAS given as many
# threads as torch; the faster is the peer. Prints the elapsed seconds, the
# test accuracy of each side and the ratio (vexdplus time / torch time) next
# to its goal.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
data <- normalizePath(if (length(args) >= 2) args[[2]] else "data/fashion-mnist")
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))

batch <- 64L
batches <- as.integer(ceiling(60000 / batch))
goal <- 1.5

# The demonstration's model description.
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
model <- paste(readLines(file.path(here, "..", "scripts", "fashion-net.prototxt")), collapse = "\n")
work <- file.path(tempdir(), "epoch")
dir.create(work, showWarnings = FALSE)
shape <- c(28L, 28L)
invisible(.C("vexdlTrainDataMean", "mnist", data, shape, 1L, "", "", file.path(work, "fashion-mean.bin"), 0L))
m <- .C("vexdlCreateModel", model, "mnist", work, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)

ours <- system.time(
  r <- .C("vexdlTrainModel", model, "mnist", data, shape, 1L, "", "", params = single(m$len), m$len, m$mean, 784L,
          0L, batches, batches + 1L, batch, as.single(0.001), 1L, costs = single(batches), result = single(1), 42L, 0L)
)[["elapsed"]]

torch_script <- sprintf('
import os, sys
threads = len(os.sched_getaffinity(0))
os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[1]  # read when torch loads its BLAS
import time, numpy as np, torch
torch.manual_seed(42)
torch.set_num_threads(threads)
def idx(name, offset):
    with open(os.path.join("%s", name), "rb") as f:
        return np.frombuffer(f.read(), np.uint8, offset=offset)
X = torch.tensor(idx("train-images-idx3-ubyte", 16).reshape(-1, 1, 28, 28), dtype=torch.float32)
y = torch.tensor(idx("train-labels-idx1-ubyte", 8).astype(np.int64))
Xt = torch.tensor(idx("t10k-images-idx3-ubyte", 16).reshape(-1, 1, 28, 28), dtype=torch.float32)
yt = torch.tensor(idx("t10k-labels-idx1-ubyte", 8).astype(np.int64))
mean = X.mean(0)
F = torch.nn
m = F.Sequential(F.BatchNorm2d(1), F.Conv2d(1, 16, 5, padding=2), F.ReLU(), F.MaxPool2d(2),
                 F.Conv2d(16, 32, 5, padding=2), F.ReLU(), F.MaxPool2d(2), F.Flatten(),
                 F.Linear(1568, 128), F.ReLU(), F.Linear(128, 10))
opt = torch.optim.Adam(m.parameters(), lr=0.001, betas=(0.9, 0.999))
loss = F.CrossEntropyLoss()
t0 = time.perf_counter()
order = torch.randperm(len(X))
m.train()
for b in range(%d):
    i = order[torch.arange(b * %d, (b + 1) * %d) %% len(X)]
    opt.zero_grad()
    loss(m(X[i] - mean), y[i]).backward()
    opt.step()
m.eval()
with torch.no_grad():
    right = sum(int((m(Xt[k:k + 1000] - mean).argmax(1) == yt[k:k + 1000]).sum()) for k in range(0, len(Xt), 1000))
print(time.perf_counter() - t0, right / len(Xt), threads)
', data, batches, batch, batch)
script <- file.path(work, "epoch.py")
writeLines(torch_script, script)
cpus <- length(parallel::mcaffinity())
settings <- list(usual = 1L, `BLAS threads too` = cpus)
runs <- lapply(settings, function(blas) scan(text = system2("/usr/bin/python3", c(script, blas), stdout = TRUE),
                                            quiet = TRUE))
theirs <- runs[[which.min(sapply(runs, `[`, 1))]]

cat(sprintf("Fashion-MNIST demonstration net: one epoch (%d batches of %d) and scoring the 10,000 test images, %d CPUs\n",
            batches, batch, as.integer(theirs[3])))
for (k in names(runs))
  cat(sprintf("  torch, %s (BLAS at %d thread%s): %7.1f s (test accuracy %.2f%%)\n", k, settings[[k]],
              if (settings[[k]] == 1) "" else "s", runs[[k]][1], 100 * runs[[k]][2]))
cat(sprintf("  vexdplus %7.1f s (test accuracy %.2f%%), torch's best %7.1f s, ratio %.2fx (goal: at most %.1fx)%s\n",
            ours, 100 * (1 - r$result), theirs[1], ours / theirs[1], goal,
            if (ours / theirs[1] > goal) "  MISSED" else ""))
invisible(.C("onUnload"))
