# Test accuracy of the LeNet of docs/dl.md on Fashion-MNIST after one epoch,
# against the same net in torch, per seed: the measurement behind what that
# page says of the initial values on raw bytes. The net (conv 5x5x6 SAME,
# max pool, conv 5x5x16 VALID, max pool, FC 120, FC 84, FC 10, RELU) reads
# the bytes minus the training mean and trains with Adam 0.001 on batches of
# 32 for one epoch (1,875 batches); all 10,000 test images are scored.
#
#   Rscript bench/acc_dnx_lenet.R build/lib/vexdplus.so data/fashion-mnist [seeds]
#
# Three variants on our side: the page's defaults (Glorot uniform weights,
# zero biases), the same net with torch's default bounds written as
# uniform { bound } blocks (1/sqrt(fan_in) for weights and biases), and the
# defaults with a scaled batch_norm layer first. Two on torch's: its
# defaults, and a BatchNorm1d over the 784 values first (our batch_norm
# normalises each value of a one-channel image). Prints every accuracy, then
# per column the median and the range.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else "build/lib/vexdplus.so"
src <- normalizePath(if (length(args) >= 2) args[2] else "data/fashion-mnist")
seeds <- seq_len(if (length(args) >= 3) as.integer(args[3]) else 5L)
dyn.load(lib)
invisible(.C("onLoadEx", ""))

here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
work <- file.path(tempdir(), "lenet")
dir.create(work, showWarnings = FALSE)
python <- "/usr/bin/python3"
shape <- c(28L, 28L)
batch <- 32L
batches <- 60000L %/% batch
invisible(.C("vexdlTrainDataMean", "mnist", src, shape, 1L, "", "", file.path(work, "mean.bin"), 0L))

# Torch's default bound 1/sqrt(fan_in) of each layer, weights and biases alike.
torch_init <- function(fan_in) {
  sprintf("weights { uniform { bound: %.6g } } biases { uniform { bound: %.6g } }", 1 / sqrt(fan_in), 1 / sqrt(fan_in))
}
lenet <- function(first = "", init = NULL) {
  blocks <- if (is.null(init)) rep("biases {}", 5) else vapply(c(25, 150, 400, 120, 84), init, "")
  sprintf("
network { sequence { name: 'net'
  %s
  item { convolutional { name: 'conv1' activation { type: RELU }
         param { filters: 6 kernel { shape { x: 5 y: 5 } } %s } } }
  item { pooling { name: 'pool1' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } }
  item { convolutional { name: 'conv2' activation { type: RELU }
         param { filters: 16 kernel { shape { x: 5 y: 5 } padding: PADDING_VALID } %s } } }
  item { pooling { name: 'pool2' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } }
  item { fully_connected { name: 'fc1' output: 120 activation { type: RELU } param { %s } } }
  item { fully_connected { name: 'fc2' output: 84 activation { type: RELU } param { %s } } }
  item { fully_connected { name: 'fc3' output: 10 param { %s } } }
} }
data_transform { mean_data_file: 'mean.bin' }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.001 }
", first, blocks[1], blocks[2], blocks[3], blocks[4], blocks[5])
}
ours <- list(defaults = lenet(), `torch's bounds` = lenet(init = torch_init),
             `batch_norm first` = lenet("item { batch_norm { name: 'bn0' param { scaled: true } } }"))

accuracy <- function(model, seed) {
  m <- .C("vexdlCreateModel", model, "mnist", work, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)
  1 - .C("vexdlTrainModel", model, "mnist", src, shape, 1L, "", "", params = single(m$len), m$len, m$mean, 784L,
         0L, batches, 0L, batch, as.single(0.001), 1L, single(batches), result = single(1), seed, 0L)$result
}

torch_accuracy <- function(first, seed) {
  script <- file.path(work, "lenet.py")
  writeLines(c(sprintf('
import sys
sys.path.insert(0, "%s")
from torch_peer import *
torch.manual_seed(%d)
X, y, images, yt = fashion("%s")
Xt = torch.from_numpy(images).float()
first = [F.Flatten(), F.BatchNorm1d(784), F.Unflatten(1, (1, 28, 28))] if %s else []
m = F.Sequential(*first, F.Conv2d(1, 6, 5, padding=2), F.ReLU(), F.MaxPool2d(2), F.Conv2d(6, 16, 5), F.ReLU(),
                 F.MaxPool2d(2), F.Flatten(), F.Linear(400, 120), F.ReLU(), F.Linear(120, 84), F.ReLU(),
                 F.Linear(84, 10))
print(train_and_score(m, X, y, Xt, yt, %d, %d)[2])
', here, seed, src, if (first) "True" else "False", batches, batch)), script)
  as.numeric(system2(python, script, stdout = TRUE))
}

acc <- t(vapply(seeds, function(seed) {
  c(vapply(ours, accuracy, 0, seed = seed),
    c(`torch defaults` = torch_accuracy(FALSE, seed), `torch BatchNorm1d first` = torch_accuracy(TRUE, seed)))
}, numeric(length(ours) + 2)))
rownames(acc) <- paste("seed", seeds)
cat(sprintf("LeNet on Fashion-MNIST, one epoch (%d batches of %d), test accuracy over 10,000 images\n", batches, batch))
print(round(acc, 4))
for (k in colnames(acc))
  cat(sprintf("  %-24s median %.3f, range %.3f to %.3f\n", k, median(acc[, k]), min(acc[, k]), max(acc[, k])))
invisible(.C("onUnload"))
