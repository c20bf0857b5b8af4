# A data file cut while a call reads it: the call fails naming the file, R
# goes on, and the call leaves no hidden file. The cut lands at an exact
# point: a child R runs the call with cut_while_read.c preloaded, which cuts
# the file just before a given read of it, or inside a given move of an LMDB
# cursor (where LMDB then meets pages cut away from its map).
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

work <- tempfile("vex-changing-")
dir.create(work)
cc <- Sys.which("cc")
preload <- file.path(work, "cut_while_read.so")
built <- nzchar(cc) && system2(cc, c("-shared", "-fPIC", "-o", preload,
                                     file.path(Sys.getenv("VEX_R_TESTS"), "cut_while_read.c"), "-ldl")) == 0L
# The outcome of call (lines of R) in a child R whose file path is cut to
# `to` bytes at its at-th read, or at its at-th cursor move.
cut_in_child <- function(call, path, at, to, cursor = FALSE) {
  env <- c(paste0("LD_PRELOAD=", preload), paste0("CUT_PATH=", path), paste0("CUT_AT=", at), paste0("CUT_TO=", to),
           if (cursor) "CUT_CURSOR=1")
  lines <- in_child(c(sprintf("cat('outcome\\t', outcome(%s), '\\n', sep = '')", call)), env = env)
  outcomes_of(lines, "outcome")[[1]]
}

if (!built) {
  cat("SKIP: a data file cut while it is read (no C compiler to build cut_while_read.c)\n")
} else {
  # --- CIFAR-10: the mean file's pass over the training files, cut in its
  # 60th block of the first file (the 240 reads before take the six files'
  # labels: the other names are links to the first file). The hidden mean
  # file goes with the failure.
  cifar <- file.path(work, "cifar")
  dir.create(cifar)
  batch <- file.path(cifar, "data_batch_1.bin")
  writeBin(as.raw(rep_len(0:255, 3073 * 10000) %% 10L), batch)
  for (name in c(sprintf("data_batch_%d.bin", 2:5), "test_batch.bin")) file.symlink(batch, file.path(cifar, name))
  means <- file.path(work, "means")
  dir.create(means)
  call <- sprintf(".C('vexdlTrainDataMean', 'cifar10', '%s', c(32L, 32L), 3L, '', '', '%s', 0L)", cifar,
                  file.path(means, "mean"))
  check_equal(cut_in_child(call, batch, 300, 65536),
              sprintf("The data file '%s' changed while it was read: it holds 65536 bytes now, not 30730000", batch),
              "a CIFAR file cut while its mean is taken")
  check_equal(list.files(means, all.files = TRUE, no.. = TRUE), character(0), "no mean file, hidden or not, stays")

  # --- LMDB: training from a data base whose data file is cut to 64 KiB
  # inside a cursor move during training (about 800 moves after the 2,200
  # of the records' check), hundreds of pages beyond the cut.
  mnist <- synthetic_mnist(file.path(work, "mnist"), 2000L, 200L)
  invisible(.C("vexdlCreateLmdb", "mnist", mnist, c(28L, 28L), 1L, "", "", file.path(work, "tr"),
               file.path(work, "te"), 0L))
  len <- .C("vexdlCreateModel", fc_model, "lmdb", work, c(28L, 28L), 1L, len = 0L, 0L, single(784), 0L)$len
  call <- sprintf(paste(".C('vexdlTrainModel', %s, 'lmdb', '%s', c(28L, 28L), 1L, 'tr', 'te', single(%d), %dL,",
                        "single(784), 784L, 0L, 60L, 0L, 32L, as.single(0.01), 1L, single(60), single(1), 1L, 0L)"),
                  deparse(fc_model), work, len, len)
  pages <- file.size(file.path(work, "tr", "data.mdb"))
  check_equal(cut_in_child(call, file.path(work, "tr", "data.mdb"), 3000, 65536, cursor = TRUE),
              sprintf("The data base '%s/tr' changed while it was read: data.mdb holds 65536 bytes now, fewer than the %.0f of its pages",
                      work, pages),
              "an LMDB data base cut inside a read while training")
}

unlink(work, recursive = TRUE)
finish()
