# The library's outputs (a saved model, a mean file, LMDB data bases) in an
# R session: with the session's standard descriptors closed, over a file
# with an access control list and attributes, in a folder renamed during
# the call, and after a call that R's SIGPIPE handler ended by a long jump
# (the next call, or the unloading, removes what that call left).
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

work <- tempfile("vex-outputs-")
dir.create(work)
q <- shQuote
shape <- c(28L, 28L)
data <- synthetic_mnist(file.path(work, "data"), 40000L, 4000L)
hidden_in <- function(folder) list.files(folder, "^[.]", all.files = TRUE, no.. = TRUE)
same_bytes <- function(a, b) all(file.exists(c(a, b))) && identical(tools::md5sum(a)[[1]], tools::md5sum(b)[[1]])

# A model and the references that the children's outputs must equal.
x <- as.matrix(iris[, 1:4])
model <- quiet(svm_train(x, as.integer(iris$Species)))
model_rds <- file.path(work, "model.rds")
saveRDS(model, model_rds)
svm_save(model, file.path(work, "ref.model"), 4)
mean_of <- function(path) .C("vexdlTrainDataMean", "mnist", data, shape, 1L, "", "", path, 1L)
quiet(mean_of(file.path(work, "ref.mean")))

# The lines of R code run in a child Rscript with the library loaded.
child_script <- function(code) {
  script <- tempfile(fileext = ".R", tmpdir = work)
  writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))', "invisible(load_vexdplus())",
               'source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))', code), script)
  script
}

# --- the session's standard descriptors closed (R reads its script on
# descriptor 0 then): a file of a call could take descriptor 1 or 2, and R's
# console or error output would go into it. The call opens them on
# /dev/null first; the outputs come out whole.
closed <- file.path(work, "closed")
dir.create(closed)
links <- file.path(closed, "links")
script <- child_script(c(sprintf("svm_save(readRDS(%s), %s, 4)", deparse(model_rds), deparse(file.path(closed, "model"))),
                         sprintf(".C('vexdlTrainDataMean', 'mnist', %s, c(28L, 28L), 1L, '', '', %s, 1L)",
                                 deparse(data), deparse(file.path(closed, "mean"))),
                         sprintf("writeLines(Sys.readlink(c('/proc/self/fd/1', '/proc/self/fd/2')), %s)",
                                 deparse(links))))
status <- system2("bash", c("-c", q(sprintf("Rscript --vanilla %s <&- >&- 2>&-; echo $?", script))), stdout = TRUE)
check(identical(status, "0") && identical(readLines(links), c("/dev/null", "/dev/null")) &&
        same_bytes(file.path(closed, "model"), file.path(work, "ref.model")) &&
        same_bytes(file.path(closed, "mean"), file.path(work, "ref.mean")),
      paste("a session with its standard descriptors closed: 1 and 2 on /dev/null after a call, the model and",
            "the mean file whole; status", status))

# --- a replaced file keeps its access control list and its attributes: a
# reader (a user the test makes, root only) whom the list lets read a file
# of mode 600 reads the new model and mean file.
reader <- "vexrreader"
if (nzchar(Sys.which("setfacl")) && nzchar(Sys.which("setfattr")) && make_user(reader)) {
  shared <- tempfile("vex-acl-", tmpdir = "/tmp")  # where the reader can reach
  dir.create(shared)
  Sys.chmod(shared, "711", use_umask = FALSE)
  for (case in list(list(name = "model", write = function(p) svm_save(model, p, 4), reference = "ref.model"),
                    list(name = "mean", write = function(p) quiet(mean_of(p)), reference = "ref.mean"))) {
    path <- file.path(shared, case$name)
    writeLines("old", path)
    Sys.chmod(path, "600", use_umask = FALSE)
    system2("setfacl", c("-m", paste0("u:", reader, ":r"), path))
    system2("setfattr", c("-n", "user.note", "-v", "kept", path))
    case$write(path)
    read_by_reader <- system2("setpriv", c(paste0("--reuid=", reader), paste0("--regid=", reader), "--clear-groups",
                                           "md5sum", path), stdout = TRUE, stderr = FALSE)
    note <- system2("getfattr", c("--only-values", "-n", "user.note", path), stdout = TRUE, stderr = FALSE)
    check(same_bytes(path, file.path(work, case$reference)) &&
            identical(sub(" .*", "", read_by_reader), tools::md5sum(path)[[1]]) && identical(note, "kept"),
          paste("the new", case$name, "keeps the file's list and attribute"))
  }
  unlink(shared, recursive = TRUE)
} else {
  cat("SKIP: access control lists (a reader can only be made by root, with setfacl and setfattr)\n")
}

# Runs script in a child Rscript; once an entry matching the glob appears
# (a hidden file or data base of the call), stops the child and, while the
# entry is still there (the call writes it), runs the shell action on the
# child ($pid) and continues it. TRUE when the action came during the call.
# A child that has not ended a minute after its start is ended.
during_call <- function(script, glob, action) {
  acted <- file.path(work, "acted")
  unlink(acted)
  watch <- paste(sep = "\n",
    sprintf("Rscript --vanilla %s & pid=$!", script),
    "{ sleep 60; kill -KILL $pid; } 2>/dev/null & dog=$!",
    "while kill -0 $pid 2>/dev/null; do",
    sprintf("  for f in %s; do", glob),
    "    if [ -e \"$f\" ]; then",
    sprintf("      kill -STOP $pid; if [ -e \"$f\" ]; then %s; touch %s; fi; kill -CONT $pid; break 2", action, acted),
    "    fi",
    "  done",
    "done",
    "wait $pid; kill $dog 2>/dev/null")
  system2("bash", c("-c", q(watch)), stdout = FALSE, stderr = FALSE)
  file.exists(acted)
}

# --- the output's folder renamed during an LMDB conversion: both data bases
# land in it under its new name, whole, and nothing hidden stays.
moved <- file.path(work, "run.moved")
for (attempt in 1:3) {
  unlink(file.path(work, c("run", "run.moved")), recursive = TRUE)
  dir.create(file.path(work, "run"))
  script <- child_script(sprintf(".C('vexdlCreateLmdb', 'mnist', %s, c(28L, 28L), 1L, '', '', 'run/tr', 'run/te', 0L)",
                                 deparse(data)))
  owd <- setwd(work)
  acted <- during_call(script, "run/.*.??????/data.mdb", "mv run run.moved")
  setwd(owd)
  if (acted) break
}
entries <- function(paths) {
  script <- c("import lmdb, sys", "for p in sys.argv[1:]:",
              "    print(lmdb.open(p, readonly=True, lock=False).stat()['entries'])")
  as.integer(system2("/usr/bin/python3", c("-c", q(paste(script, collapse = "\n")), paths), stdout = TRUE))
}
check(acted && identical(list.files(moved, all.files = TRUE, no.. = TRUE), c("te", "tr")) &&
        identical(entries(file.path(moved, c("tr", "te"))), c(40000L, 4000L)),
      paste("an LMDB conversion whose folder is renamed during it lands there, whole:",
            paste(list.files(moved, all.files = TRUE, no.. = TRUE), collapse = " ")))

# --- a call that R's SIGPIPE handler ends by a long jump ("ignoring SIGPIPE
# signal") runs no destructor, and its hidden data bases or mean file stay;
# the next call of the session, or the library's unloading, removes them.
# The child records the call's outcome and the hidden entries before and
# after that next step. The jump may leave the session broken where the
# signal came inside the C library (a lock or the heap's state half
# changed): such a run ends without its record and is run again.
calls <- list(
  list(name = "LMDB conversion", call = ".C('vexdlCreateLmdb', 'mnist', %s, c(28L, 28L), 1L, '', '', 'p/tr', 'p/te', 0L)",
       glob = "p/.*.??????/data.mdb", hidden = 2L),
  list(name = "mean file", call = ".C('vexdlTrainDataMean', 'mnist', %s, c(28L, 28L), 1L, '', '', 'p/mean', 0L)",
       glob = "p/.*.??????", hidden = 1L))
next_steps <- c(`next call` = ".C('getDevice', 0L)", unloading = "unload_vexdplus()")
pipe_dir <- file.path(work, "p")
for (call in calls) {
  for (step in names(next_steps)) {
    report <- file.path(work, "report")
    got <- "no run"
    for (attempt in 1:6) {
      unlink(c(pipe_dir, report), recursive = TRUE)
      dir.create(pipe_dir)
      script <- child_script(c(
        sprintf("outcome <- tryCatch({ %s; 'returned' }, error = conditionMessage)", sprintf(call$call, deparse(data))),
        "hidden <- function() length(list.files('p', '^[.]', all.files = TRUE, no.. = TRUE))",
        "before <- hidden()",
        next_steps[[step]],
        sprintf("writeLines(c(outcome, before, hidden()), %s)", deparse(report))))
      owd <- setwd(work)
      acted <- during_call(script, call$glob, "kill -PIPE $pid")
      setwd(owd)
      got <- if (file.exists(report)) readLines(report) else "no record"
      if (acted && identical(got[1], "ignoring SIGPIPE signal")) break
    }
    check(identical(got, c("ignoring SIGPIPE signal", as.character(call$hidden), "0")) &&
            length(hidden_in(pipe_dir)) == 0,
          paste(call$name, "ended by SIGPIPE's long jump: its hidden entries go at the", step, "-",
                paste(got, collapse = ", ")))
  }
}

unlink(work, recursive = TRUE)
finish()
