# The folders of a conversion into LMDB: a conversion killed at any moment
# leaves both data bases whole or neither visible, and the same call runs
# again; folders and files take the umask's modes; a data base that cannot be
# opened or created is named with the system's reason. Records are counted by
# Debian's python3-lmdb.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

shape <- c(28L, 28L)

# Large enough that a conversion lasts long enough to be killed inside it,
# small enough for CI.
n_train <- 40000L
n_test <- 4000L
data <- synthetic_mnist(file.path(tempdir(), "lmdb-files-data"), n_train, n_test)
convert <- function(dir) .C("vexdlCreateLmdb", "mnist", data, shape, 1L, "", "", file.path(dir, "tr"),
                            file.path(dir, "te"), 0L)

# Entries of each data base, by python3-lmdb.
entries <- function(paths) {
  script <- c("import lmdb, sys",
              "for p in sys.argv[1:]:",
              "    env = lmdb.open(p, readonly=True, lock=False)",
              "    print(env.stat()['entries'])")
  as.integer(system2("/usr/bin/python3", c("-c", shQuote(paste(script, collapse = "\n")), paths), stdout = TRUE))
}

# The undisturbed conversion, whose length spreads the kill moments below.
fresh <- function(name) {
  dir <- file.path(tempdir(), name)
  unlink(dir, recursive = TRUE)
  dir.create(dir)
  dir
}
reference <- fresh("lmdb-files-reference")
seconds <- system.time(convert(reference))[["elapsed"]]
check_equal(entries(file.path(reference, c("tr", "te"))), c(n_train, n_test), "an undisturbed conversion")

# A child Rscript runs the conversion and is sent the signal a random moment
# after its first folder appears (up to 1.2 times the length of a whole
# conversion, so that moments near its end are tried). Whatever the moment,
# the folder shows both data bases whole or neither; a killed run's leftovers
# are hidden (".<name>.XXXXXX"), and the same call then runs in their
# presence. SIGINT is only seen when the call has returned.
child <- tempfile(fileext = ".R")
kill_at <- function(dir, signal, delay) {
  writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))', "invisible(load_vexdplus())",
               deparse(bquote(.C("vexdlCreateLmdb", "mnist", .(data), c(28L, 28L), 1L, "", "", .(file.path(dir, "tr")),
                                 .(file.path(dir, "te")), 0L)))), child)
  script <- sprintf(paste("Rscript --vanilla %s & pid=$!;",
                          "while kill -0 $pid 2>/dev/null && [ -z \"$(ls -A %s)\" ]; do sleep 0.001; done;",
                          "sleep %.4f; kill -%s $pid; wait $pid"), child, dir, delay, signal)
  invisible(suppressWarnings(system2("bash", c("-c", shQuote(script)), stdout = FALSE, stderr = FALSE)))
}
set.seed(44)
moments <- expand.grid(moment = 1:3, signal = c("KILL", "TERM", "HUP", "INT"), stringsAsFactors = FALSE)
moments$delay <- round(runif(nrow(moments), 0, 1.2 * seconds), 4)
outcomes <- character(0)
for (i in seq_len(nrow(moments))) {
  label <- sprintf("SIG%s %.3f s after the first folder", moments$signal[i], moments$delay[i])
  dir <- fresh("lmdb-files-killed")
  kill_at(dir, moments$signal[i], moments$delay[i])
  visible <- sort(list.files(dir))
  hidden <- setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), visible)
  check(length(visible) == 0 || identical(visible, c("te", "tr")),
        paste(label, "leaves both data bases or neither:", paste(visible, collapse = " ")))
  if (identical(visible, c("te", "tr")))
    check_equal(entries(file.path(dir, c("tr", "te"))), c(n_train, n_test), paste(label, "leaves both whole"))
  check(all(grepl("^\\.(tr|te)\\.[A-Za-z0-9]{6}$", hidden)),
        paste(label, "leaves only hidden folders:", paste(hidden, collapse = " ")))
  if (length(visible) == 0) {
    rerun <- tryCatch({ convert(dir); "ok" }, error = conditionMessage)
    check_equal(rerun, "ok", paste(label, "then the same call runs"))
    if (rerun == "ok")
      check_equal(entries(file.path(dir, c("tr", "te"))), c(n_train, n_test), paste(label, "then both are whole"))
  }
  outcomes[label] <- sprintf("%d visible, %d hidden", length(visible), length(hidden))
}
# Where the kills landed (which depends on the machine's speed, and decides
# no check).
cat(paste0(names(outcomes), ": ", outcomes), sep = "\n")

# New folders and files take the umask's modes, as mkdir and open give them.
for (u in list(c("022", "755", "644"), c("077", "700", "600"))) {
  dir <- fresh(paste0("lmdb-files-umask-", u[1]))
  old <- Sys.umask(u[1])
  convert(dir)
  Sys.umask(old)
  for (db in c("tr", "te"))
    check_equal(as.character(file.info(file.path(dir, c(db, file.path(db, "data.mdb"))))$mode), u[2:3],
                paste("umask", u[1], db))
}

# A data base that cannot be opened or created says why.
missing <- file.path(tempdir(), "lmdb-files-missing")
unlink(missing, recursive = TRUE)
model <- fc_model
len <- .C("vexdlCreateModel", model, "lmdb", "", shape, 1L, len = 0L, 0L, single(784), 0L)$len
not_found <- sprintf("Failed to open database '%s': No such file or directory", missing)
check_error(.C("vexdlTestDataSample", "lmdb", "", shape, 1L, missing, missing, c(1L, 1L), raw(784), integer(1), 0L),
            not_found, "a missing data base, sampled")
check_error(.C("vexdlTrainModel", model, "lmdb", "", shape, 1L, missing, missing, single(len), len, single(784), 784L,
               0L, 5L, 0L, 8L, as.single(0.01), 1L, single(5), single(1), 1L, 0L),
            not_found, "a missing data base, trained from")
check_error(.C("vexdlTrainDataMean", "lmdb", "", shape, 1L, missing, file.path(reference, "te"), tempfile(), 0L),
            not_found, "a missing data base, averaged")
orphan <- file.path(missing, "tr")
check_error(.C("vexdlCreateLmdb", "mnist", data, shape, 1L, "", "", orphan, file.path(reference, "new"), 0L),
            sprintf("Failed to create database director '%s': No such file or directory", orphan),
            "a data base in a missing folder")

finish()
