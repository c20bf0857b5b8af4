# Deep learning under a limit on the address space (ulimit -v, prlimit --as,
# as shared servers and batch schedulers set): every call ends soon, with its
# result or with an error that says what ran out; a call that failed leaves
# the session as it was, for later calls and for R; Ctrl-C is answered. Each
# case runs in a child R under the limit, on two CPUs with R's OpenBLAS on
# two threads (its thread holds a work buffer from the start), as on a small
# machine whatever this one has. A hang ends only the child.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

subset <- fashion_subset("space-subset", 1000, 200)
shape <- c(28L, 28L)
# 784 -> batch normalisation -> 32 -> 10, and the demonstration's
# convolutional net (without its mean file).
tiny <- "
network { sequence { name: 'net'
  item { batch_norm { name: 'bn0' param { scaled: true } } }
  item { fully_connected { name: 'fc1' output: 32 activation { type: RELU } param { biases {} } } }
  item { fully_connected { name: 'fc2' output: 10 param { biases {} } } } } }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { sgd { } learning_rate: 0.1 }
"
conv <- sub("data_transform \\{[^}]*\\}", "", paste(readLines(file.path(Sys.getenv("VEX_SOURCE_DIR"), "scripts",
                                                                     "fashion-net.prototxt")), collapse = "\n"))
size <- function(model) .C("vexdlCreateModel", model, "mnist", subset, shape, 1L, len = 0L, 0L, single(784), 0L)$len
# The child's calls, as text: training (iterations of 64 images, a report
# every `display`), and prediction of the test images with trained
# parameters.
train_call <- function(model, iterations, display = 0L, log = 0L) {
  bquote(.C("vexdlTrainModel", .(model), "mnist", .(subset), c(28L, 28L), 1L, "", "", params = single(.(size(model))),
            .(size(model)), single(784), 784L, 0L, .(as.integer(iterations)), .(display), 64L, as.single(0.1), 1L,
            single(.(as.integer(iterations))), single(1), 1L, .(log)))
}
predict_call <- bquote({
  p <- .(train_call(tiny, 5))$params
  images <- readBin(file.path(.(subset), "t10k-images-idx3-ubyte"), "raw", 16 + 784 * 200)[-(1:16)]
  .C("vexdlPredict", .(tiny), c(28L, 28L), 1L, p, .(size(tiny)), single(784), 784L, 10L, 200L, images,
     single(2000), 0L)
})
# R's own garbage is collected before the last calls: what they find left is
# the library's.
cases <- list(tiny = train_call(tiny, 50), conv = train_call(conv, 10), predict = predict_call,
              tiny_again = bquote({
                invisible(gc())
                .(train_call(tiny, 50))
              }), r_vector = quote(stopifnot(length(numeric(5e6)) == 5e6)))

# What the child holds once loaded, before its first call.
base <- as.numeric(in_child("cat(gsub('[^0-9]', '', grep('^VmSize', readLines('/proc/self/status'), value = TRUE)))",
                            small = TRUE)) * 1024
check(isTRUE(base > 0), "the child's address space")
mib <- 2^20
# Far too little for the calls, too little for the convolutional net only,
# and enough.
limits <- c(tight = 8, short = 40, enough = 160)
for (name in names(limits)) {
  got <- child_outcomes(cases, base + limits[[name]] * mib, small = TRUE)
  label <- sprintf("%s limit (%d MiB above the start):", name, limits[[name]])
  for (n in names(got)) {
    o <- got[[n]]
    # A message that names what ran out, no source path, never the bare
    # standard allocation failure, and never a hang; or R's own refusal of
    # a vector.
    check(identical(o, "ok") || (startsWith(o, "Unable to allocate memory: ") && !grepl("\\.(cpp|cu|h)\\(", o)) ||
            startsWith(o, "cannot allocate vector of size"), paste(label, n, "->", o))
  }
  if (name != "tight") check_equal(got$tiny_again, "ok", paste(label, "the session trains after the other calls"))
  if (name == "enough") for (n in names(got)) check_equal(got[[n]], "ok", paste(label, n))
}

# Ctrl-C during training under the limit ends the call with its message, and
# the session trains again. The child is interrupted once it reports
# training progress (a report every 10 iterations).
output <- tempfile()
pid_file <- tempfile()
in_child(c(sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
           report_cases(list(interrupted = train_call(tiny, 1e6, display = 10L, log = 1L),
                             after = train_call(tiny, 5)))),
         base + limits[["enough"]] * mib, small = TRUE, output = output)
lines <- function() if (file.exists(output)) readLines(output, warn = FALSE) else character(0)
wait_for <- function(done) {
  for (i in 1:600) {
    if (done()) return(TRUE)
    Sys.sleep(0.1)
  }
  FALSE
}
training <- wait_for(function() any(grepl("^training @iter", lines())) && file.exists(pid_file))
check(training, "the interrupted child trains")
if (training) {
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  wait_for(function() any(grepl("^after\t", lines())))
  got <- outcomes_of(lines(), c("interrupted", "after"))
  check_equal(got$interrupted, "Caught user interruption!", "Ctrl-C under the limit")
  check_equal(got$after, "ok", "training after Ctrl-C under the limit")
}

finish()
