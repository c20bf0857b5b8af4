# A model that crops its samples (data_transform { crop }) is sized for the
# cropped window in every entry point: its storage and layer shapes are those
# of a model of 24 x 24 samples, training (convolutional or fully connected
# first layer) and pretraining run on the windows, and prediction scores the
# centred window as the training call's test pass does. A crop larger than
# the samples is refused by every entry point.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

subset <- fashion_subset("fashion-crop", 300, 100)
shape <- c(28L, 28L)
test_x <- read_idx(file.path(subset, "t10k-images-idx3-ubyte"), 100, 784)

tail_text <- "
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { adam { beta1: 0.9 beta2: 0.999 } learning_rate: 0.001 }
"
conv_net <- "network { sequence { name: 'net'
  item { convolutional { name: 'c1' activation { type: RELU } param { filters: 4 kernel { shape { x: 5 y: 5 } } biases {} } } }
  item { pooling { name: 'p1' param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } }
  item { fully_connected { name: 'fc1' output: 32 activation { type: RELU } param { biases {} } pretrain { masked { dropout: 0.2 } } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } } } }"
fc_net <- "network { sequence { name: 'net'
  item { fully_connected { name: 'fc1' output: 32 activation { type: RELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } } } }"
crop <- function(x, y) sprintf("data_transform { crop { x: %d y: %d } }", x, y)

create <- function(text, format = "mnist", s = shape)
  .C("vexdlCreateModel", text, format, subset, s, 1L, len = 0L, classes = 0L, mean = single(prod(s)), 0L)
weights <- function(text, layer, format = "mnist", s = shape)
  unlist(.C("vexdlLayerWeights", layer, text, format, s, 1L, info = integer(4), offset = 0L)[c("info", "offset")])
train <- function(text, len, iterations = 40L)
  .C("vexdlTrainModel", text, "mnist", subset, shape, 1L, "", "", params = single(len), len, single(784), 784L,
     0L, iterations, 0L, 16L, as.single(0), 1L, costs = single(iterations), result = single(1), 11L, 0L)
predict <- function(text, params)
  matrix(.C("vexdlPredict", text, shape, 1L, params, length(params), single(784), 784L, 10L, 100L, as.raw(test_x),
            out = single(1000), 0L)$out, 10)

for (net in c(conv_net, fc_net)) {
  label <- if (net == conv_net) "convolutional" else "fully connected"
  cropped <- paste(net, crop(24, 24), tail_text)
  # The same network on 24 x 24 samples of its own (an LMDB shape is the caller's).
  window <- paste(net, tail_text)
  m <- create(cropped)
  check_equal(m$len, create(window, "lmdb", c(24L, 24L))$len, paste(label, "storage sized for the window"))
  check_equal(weights(cropped, "fc1"), weights(window, "fc1", "lmdb", c(24L, 24L)), paste(label, "fc1 info and offset"))
  fit <- train(cropped, m$len)
  check(all(is.finite(fit$params)) && all(is.finite(fit$costs)), paste(label, "trains to finite parameters"))
  check(fit$costs[40] < fit$costs[1], paste(label, "cost falls"))
  # Outside training both the test pass and prediction read the centred window.
  scores <- predict(cropped, fit$params)
  labels <- read_idx(file.path(subset, "t10k-labels-idx1-ubyte"), 100, 1)
  check_equal(mean(max.col(t(scores)) - 1 != labels), fit$result, paste(label, "predict agrees with the test pass"),
              tolerance = 1e-6)
}

pm <- create(paste(conv_net, crop(24, 24), tail_text))
pre <- .C("vexdlPretrainModel", paste(conv_net, crop(24, 24), tail_text), "mnist", subset, shape, 1L, "", "",
          params = single(pm$len), pm$len, single(784), 784L, 0L, 20L, 0L, 16L, as.single(0), 3L, 0L)
check(all(is.finite(pre$params)) && any(pre$params != 0), "pretraining on the cropped windows")

# A window larger than the samples, in either direction, is refused.
wide <- paste(fc_net, crop(30, 24), tail_text)
tall <- paste(fc_net, crop(24, 29), tail_text)
len <- create(paste(fc_net, tail_text))$len
refusals <- list(
  list(quote(create(wide)), "The crop 30 x 24 exceeds the sample shape 28 x 28"),
  list(quote(weights(tall, "fc1")), "The crop 24 x 29 exceeds the sample shape 28 x 28"),
  list(quote(train(wide, len)), "The crop 30 x 24 exceeds the sample shape 28 x 28"),
  list(quote(predict(tall, single(len))), "The crop 24 x 29 exceeds the sample shape 28 x 28"),
  list(quote(.C("vexdlPretrainModel", wide, "mnist", subset, shape, 1L, "", "", single(len), len, single(784), 784L,
                0L, 1L, 0L, 16L, as.single(0), 3L, 0L)), "The crop 30 x 24 exceeds the sample shape 28 x 28"))
for (r in refusals) check_error(eval(r[[1]]), r[[2]], paste("refused:", deparse(r[[1]])))

finish()
