# Training repeats to the bit, whatever the number of CPUs: the library runs
# one worker per CPU it may use, and with the same seed and data a run on one
# CPU and a run on four give the same parameters, optimizer states, costs
# and test error (and so does a second run on one CPU), for fully connected
# nets with batch norm and dropout, convolutions of 1 to 32 channels, and
# LSTM and GRU cells over time steps; so does pretraining.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

subset <- fashion_subset("fashion-workers", 500, 100)
conv <- function(name, filters, window = 5) {
  sprintf("item { convolutional { name: '%s' activation { type: RELU } param { filters: %d kernel { shape { x: %d y: %d } } biases {} } } }",
          name, filters, window, window)
}
pool <- "item { pooling { param { kernel { shape { x: 2 y: 2 } stride { x: 2 y: 2 } } } } }"
fc <- function(name, outputs, extra = "") {
  sprintf("item { fully_connected { name: '%s' output: %d %s param { biases {} } } }", name, outputs, extra)
}
steps <- function(cell) {
  sprintf("item { bt_transpose { target { recurrent { name: 'r' hidden: 48 %s { } param { biases {} } } } } }", cell)
}
nets <- list(
  mlp = c(fc("h", 256, "activation { type: RELU }"), fc("out", 10)),
  batch_norm_dropout = c("item { batch_norm { name: 'bn' param { scaled: true } } }",
                         fc("h", 64, "activation { type: RELU } dropout: true"), fc("out", 10)),
  convolutions = c("item { batch_norm { name: 'bn' param { scaled: true } } }", conv("c1", 16), pool, conv("c2", 32),
                   pool, fc("h", 64, "activation { type: RELU }"), fc("out", 10)),
  convolution_17 = c(conv("c1", 8), pool, conv("c2", 17, 3), fc("out", 10)),
  lstm = c(steps("lstm"), fc("out", 10)),
  gru = c(steps("gru"), fc("out", 10)))
models <- vapply(nets, function(items) {
  paste("network { sequence {", paste(items, collapse = "\n"), "} }",
        "cost: CROSS_ENTROPY_MULTICLASS regression: SOFTMAX policy { dropout_rate: 0.3 }",
        "optimizer { adam { } learning_rate: 0.002 }")
}, "")

pretrain <- paste("network { sequence {",
                  fc("a", 64, "activation { type: SIGMOID } pretrain { rbm { cd: 2 } }"),
                  fc("b", 32, "activation { type: SIGMOID } pretrain { masked { dropout: 0.3 } }"), fc("out", 10),
                  "} } cost: CROSS_ENTROPY_MULTICLASS regression: SOFTMAX")

# A child on the given CPUs trains every model for 20 iterations, and
# pretrains one, and saves what each returned.
trained_on <- function(cpus) {
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))', "invisible(load_vexdplus())",
               sprintf("models <- %s", paste(deparse(models), collapse = "\n")),
               sprintf('runs <- lapply(models, function(model) {
                  len <- .C("vexdlCreateModel", model, "mnist", "%s", c(28L, 28L), 1L, len = 0L, classes = 0L,
                            mean = single(784), 0L)$len
                  .C("vexdlTrainModel", model, "mnist", "%s", c(28L, 28L), 1L, "", "", params = single(len), len,
                     single(784), 784L, 0L, 20L, 10L, 32L, as.single(0), 1L, costs = single(20), result = single(1),
                     7L, 0L)[c("params", "costs", "result")]
                })', subset, subset),
               sprintf('pretrain <- "%s"', pretrain),
               sprintf('len <- .C("vexdlCreateModel", pretrain, "mnist", "%s", c(28L, 28L), 1L, len = 0L,
                                  classes = 0L, mean = single(784), 0L)$len', subset),
               sprintf('runs$pretraining <- .C("vexdlPretrainModel", pretrain, "mnist", "%s", c(28L, 28L), 1L, "", "",
                                             params = single(len), len, single(784), 784L, 0L, 20L, 0L, 32L,
                                             as.single(0.001), 7L, 0L)$params', subset),
               sprintf('saveRDS(runs, "%s")', out)), script)
  system2("taskset", c("-c", paste(cpus, collapse = ","), "Rscript", "--vanilla", script))
  readRDS(out)
}

cpus <- allowed_cpus()
if (length(cpus) < 2) {
  cat("one CPU only: no other worker count to compare\n")
  check(TRUE, "skipped")
} else {
  one <- trained_on(cpus[1])
  again <- trained_on(cpus[1])
  many <- trained_on(head(cpus, 4))
  for (net in c(names(models), "pretraining")) {
    check(identical(one[[net]], again[[net]]), paste(net, "repeats on one CPU"))
    check(identical(one[[net]], many[[net]]), sprintf("%s: the same on 1 and %d CPUs", net, min(4, length(cpus))))
  }
  check(all(vapply(names(models), function(net) all(is.finite(one[[net]]$costs)), TRUE)), "every model trains")
  check(any(one$pretraining != 0), "pretraining wrote its parameters")
}
finish()
