# Deep-learning calls flush subnormal floats to zero inside themselves only:
# a subnormal product is zero within a prediction, while R's arithmetic and
# conversions, the SVM and Kendall correlation compute subnormals as before,
# also right after the pool's workers ran deep-learning work, and after a
# call that failed. A model's storage, whose header words are integers held
# in floats (subnormal ones), survives R's conversions of .C's
# single-precision arguments between training, prediction and resuming.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))

# An SVM whose kernel values are sums of subnormal products (x below 1e-153,
# a linear polynomial kernel with gamma 1e307), and Kendall's tau of a column
# of distinct subnormal floats: both change when subnormals are flushed.
set.seed(3)
n <- 40
sx <- matrix(runif(n * 2, 1, 4) * 1e-154, n)
sy <- ifelse(sx[, 1] > sx[, 2], 1, -1)
check(any(outer(sx[, 1], sx[, 2]) < .Machine$double.xmin), "some of the SVM's products are subnormal")
svm_model <- function() {
  set.seed(1)
  quiet(svm_train(sx, sy, kernel = 1L, degree = 1L, gamma = 1e307, coef0 = 0, cost = 10))
}
kz <- cbind(sample(n) * 1e-42, sample(n))
kendall <- function() .C("vexKendallCorrelation", as.single(kz), 2L, as.integer(n), "kendall", "everything",
                         r = single(4))$r
svm_before <- serialize(svm_model(), NULL)
kendall_before <- kendall()
check_equal(as.numeric(kendall_before), as.numeric(cor(kz, method = "kendall")), "Kendall of subnormal floats",
            tolerance = 1e-6)
computed_as_before <- function(after) {
  check(2^-1074 > 0 && .Machine$double.xmin / 4 > 0, paste("R computes subnormals after", after))
  check(identical(serialize(svm_model(), NULL), svm_before), paste("the SVM model is byte-identical after", after))
  check(identical(kendall(), kendall_before), paste("Kendall's tau is byte-identical after", after))
}

# Inside a prediction the subnormal products of the first layer (weights
# 2^-130 against bytes of 1) are zero, so that both classes score the same;
# computed, they would sum to 784 x 2^-130 and give the classes 49 and -49.
tiny <- "
name: 'tiny'
network { sequence { name: 'net'
  item { fully_connected { name: 'h' output: 1 activation { type: IDENTITY } param { biases {} } } }
  item { fully_connected { name: 'out' output: 2 activation { type: IDENTITY } param { biases {} } } }
} }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.001 }
"
tm <- .C("vexdlCreateModel", tiny, "mnist", "", c(28L, 28L), 1L, len = 0L, classes = 0L, mean = single(784), 0L)
out_at <- .C("vexdlLayerWeights", "out", tiny, "mnist", c(28L, 28L), 1L, info = integer(4), offset = 0L)$offset
header <- readBin(writeBin(c(-82074619L, tm$len - 4L, 0L, 0L), raw(), size = 4), "double", 4, size = 4)
params <- c(header, double(tm$len - 4))
params[4 + seq_len(784)] <- 2^-130
params[out_at + 1:2] <- c(2^126, -2^126)
scores <- .C("vexdlPredict", tiny, c(28L, 28L), 1L, as.single(params), tm$len, single(784), 784L, 2L, 1L,
             as.raw(rep(1, 784)), out = single(2), 0L)$out
check_equal(as.numeric(scores), c(0.5, 0.5), "a subnormal product is zero inside a prediction")
computed_as_before("a prediction")

# Training hands its storage to R, which converts it to doubles and back for
# the next calls: prediction and resumed training read it whole.
subset <- fashion_subset("float-modes", 1000, 200)
mlp <- "
name: 'mlp'
network { sequence { name: 'net'
  item { fully_connected { name: 'fc1' output: 64 activation { type: RELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } }
} }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.001 }
"
mm <- .C("vexdlCreateModel", mlp, "mnist", subset, c(28L, 28L), 1L, len = 0L, classes = 0L, mean = single(784), 0L)
train <- function(iter_beg, params) {
  .C("vexdlTrainModel", mlp, "mnist", subset, c(28L, 28L), 1L, "", "", params = params, mm$len, mm$mean, 784L,
     as.integer(iter_beg), 100L, 0L, 32L, as.single(0.001), 1L, costs = single(100), result = single(1), 7L, 0L)
}
r <- train(0, single(mm$len))
words <- readBin(writeBin(r$params[1:2], raw(), size = 4), "integer", 2, size = 4)
check_equal(words[2], mm$len - 4L, "the storage's length word reaches R")
computed_as_before("training")
images <- as.raw(read_idx(file.path(subset, "t10k-images-idx3-ubyte"), 200, 784))
p <- .C("vexdlPredict", mlp, c(28L, 28L), 1L, r$params, mm$len, mm$mean, 784L, 10L, 200L, images,
        out = single(2000), 0L)
labels <- read_idx(file.path(subset, "t10k-labels-idx1-ubyte"), 200, 1)
check_equal(mean(max.col(t(matrix(p$out, 10))) - 1 == labels), 1 - as.numeric(r$result),
            "prediction from the storage R held", tolerance = 1e-6)
r2 <- train(100, r$params)
check(1 - r2$result > 0.6, "training resumes from the storage R held")
bad <- r$params
bad[1] <- 0
check_error(train(100, bad), "invalid binary model format", "a refused storage")
computed_as_before("a failed call")

finish()
