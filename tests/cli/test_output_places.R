# Where the outputs go and what they keep: the standard descriptors closed,
# the two outputs of a scale and a prediction on a full disk, the access
# control list and attributes of a replaced file (for a user the test
# makes), a folder renamed, a link pointed elsewhere or the output's name
# swapped for a link while a command writes into it, a kill between the two
# renames of a scale or a failure of one of them, append-only places, and
# the reason of an open that fails for want of descriptors.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

q <- shQuote
exe <- function(command) q(file.path(bin, command))
# Standard output lines of a bash script (standard error dropped).
sh <- function(script) suppressWarnings(system2("bash", c("-c", q(script)), stdout = TRUE, stderr = FALSE))
same_bytes <- function(a, b) all(file.exists(c(a, b))) && identical(tools::md5sum(a)[[1]], tools::md5sum(b)[[1]])
hidden_in <- function(folder) list.files(folder, "^[.]", all.files = TRUE, no.. = TRUE)

run("vexsvm-train", "-q", iris_file, "ref.model")
run("vexsvm-predict", "-q", iris_file, "ref.model", "ref.out")
run("vexsvm-scale", "-q", "-s", "ref.range", iris_file, "ref.scaled")
oracle("svm-train", "-q", iris_file, "ref.peer")

# --- closed standard descriptors: an output opened on descriptor 1 took the
# banner and the device line, with exit status 0. Every closure of 0, 1
# and 2 gives the outputs of a plain run, as svm-train's model is.
closures <- c("<&-", ">&-", "2>&-", "<&- >&-", "<&- 2>&-", ">&- 2>&-", "<&- >&- 2>&-")
for (closure in closures) {
  unlink(c("c.model", "c.out", "c.scaled", "c.range", "c.peer", "c.status"))
  sh(paste(sep = "\n",
    sprintf("%s %s c.model %s; echo \"train $?\" >> c.status", exe("vexsvm-train"), q(iris_file), closure),
    sprintf("%s %s ref.model c.out %s; echo \"predict $?\" >> c.status", exe("vexsvm-predict"), q(iris_file), closure),
    sprintf("%s -s c.range %s c.scaled %s; echo \"scale $?\" >> c.status", exe("vexsvm-scale"), q(iris_file), closure),
    sprintf("svm-train -q %s c.peer %s; echo \"svm-train $?\" >> c.status", q(iris_file), closure)))
  status <- readLines("c.status")
  check(identical(status, c("train 0", "predict 0", "scale 0", "svm-train 0")) &&
          same_bytes("c.model", "ref.model") && same_bytes("c.out", "ref.out") &&
          same_bytes("c.scaled", "ref.scaled") && same_bytes("c.range", "ref.range") && same_bytes("c.peer", "ref.peer"),
        paste("descriptors closed by", closure, "leave the outputs whole:", paste(status, collapse = ", ")))
}

# --- the two outputs of a scale go together: when one cannot be written
# (its file system full), neither replaces its file.
if (system2("unshare", c("-rm", "true"), stdout = FALSE, stderr = FALSE) == 0L) {
  dir.create("full")
  for (full_one in c("range", "scaled")) {
    for (f in c("two.range", "two.scaled")) writeLines("old", f)
    script <- paste(sep = "\n",
      "mount -t tmpfs -o size=64k tmpfs full || exit 1",
      sprintf("echo old > full/%s && head -c 60000 /dev/zero > full/filler", full_one),
      sprintf("%s -q -s %s %s %s; echo \"status $?\"", exe("vexsvm-scale"),
              if (full_one == "range") "full/range" else "two.range", q(iris_file),
              if (full_one == "scaled") "full/scaled" else "two.scaled"),
      sprintf("cat full/%s; ls -A full | grep -c '^[.]' || true", full_one))
    out <- suppressWarnings(system2("unshare", c("-rm", "bash", "-c", q(script)), stdout = TRUE, stderr = FALSE))
    kept <- setdiff(c("range", "scaled"), full_one)
    check(identical(out, c("vexsvm-scale 0.7.2", "", sprintf("failed writing to file: full/%s: No space left on device", full_one),
                           "status 1", "old", "0")) &&
            identical(readLines(paste0("two.", kept)), "old") && length(hidden_in(".")) == 0,
          paste("scale -s with the", full_one, "file on a full disk replaces neither:", paste(out, collapse = " | ")))
  }
  # Predictions that cannot be written: no accuracy line, which a script
  # would take for a success.
  script <- paste(sep = "\n", "mount -t tmpfs -o size=64k tmpfs full || exit 1", "cat /dev/zero > full/filler 2>/dev/null",
                  sprintf("%s %s ref.model full/p.out; echo \"status $?\"", exe("vexsvm-predict"), q(iris_file)))
  out <- suppressWarnings(system2("unshare", c("-rm", "bash", "-c", q(script)), stdout = TRUE, stderr = FALSE))
  check(identical(tail(out, 2), c("failed writing to file: full/p.out: No space left on device", "status 1")) &&
          !any(grepl("Accuracy", out)),
        paste("predict on a full disk prints no accuracy:", paste(out, collapse = " | ")))
} else {
  cat("SKIP: two outputs and a full file system (no mount namespace of our own)\n")
}

# --- a replaced file keeps its access control list and its extended
# attributes: a reader that the list lets read a file of mode 600 reads
# every output, as svm-train's model written in place. The reader is a user
# the test makes (root only), removed at the end.
reader <- "vexaclreader"
tools_there <- nzchar(Sys.which("setfacl")) && nzchar(Sys.which("setfattr")) && nzchar(Sys.which("getfattr"))
if (tools_there && make_user(reader)) {
  shared <- tempfile("vexsvm-acl-", tmpdir = "/tmp")  # where the reader can reach
  dir.create(shared)
  Sys.chmod(shared, "711", use_umask = FALSE)
  prepare <- function(path) {
    sprintf("echo old > %s && chmod 600 %s && setfacl -m u:%s:r %s && setfattr -n user.note -v kept %s",
            q(path), q(path), reader, q(path), q(path))
  }
  # What the reader reads of path, its note and the list's entry for it.
  report <- function(path) {
    sprintf(paste("setpriv --reuid=%s --regid=%s --clear-groups head -c 8 %s | od -An -c | tr -s ' ';",
                  "getfattr --only-values -n user.note %s; echo; getfacl -cp %s | grep '^user:%s'"),
            reader, reader, q(path), q(path), q(path), reader)
  }
  f <- function(name) file.path(shared, name)
  cases <- list(
    list(name = "vexsvm-train model", target = f("t.model"), reference = "ref.model",
         command = sprintf("%s -q %s %s", exe("vexsvm-train"), q(iris_file), q(f("t.model")))),
    list(name = "svm-train model", target = f("p.model"), reference = "ref.peer",
         command = sprintf("svm-train -q %s %s", q(iris_file), q(f("p.model")))),
    list(name = "vexsvm-predict output", target = f("p.out"), reference = "ref.out",
         command = sprintf("%s -q %s ref.model %s", exe("vexsvm-predict"), q(iris_file), q(f("p.out")))),
    list(name = "vexsvm-scale output", target = f("s.scaled"), reference = "ref.scaled",
         command = sprintf("%s -q -s %s %s %s", exe("vexsvm-scale"), q(f("s.range")), q(iris_file), q(f("s.scaled")))),
    list(name = "vexsvm-scale -s file", target = f("s.range"), reference = "ref.range", command = ""))
  for (case in cases) {
    if (nzchar(case$command)) {
      targets <- if (case$name == "vexsvm-scale output") f(c("s.scaled", "s.range")) else case$target
      sh(paste(c(vapply(targets, prepare, ""), paste(case$command, ">/dev/null")), collapse = " && "))
    }
    expected <- sh(report(case$reference))[1]
    out <- sh(report(case$target))
    check(same_bytes(case$target, case$reference) && identical(out, c(expected, "kept", paste0("user:", reader, ":r--"))),
          paste(case$name, "keeps the file's list and attribute:", paste(out, collapse = " | ")))
  }
  unlink(shared, recursive = TRUE)
} else {
  cat("SKIP: access control lists (a reader can only be made by root, with setfacl and setfattr)\n")
}

# --- the output's folder renamed, or a link to it pointed elsewhere, while
# a command writes into it: the output lands in the folder the run started
# in and nothing hidden stays. The command is stopped once its hidden file
# exists, the folder moved, and the command continued.
set.seed(7)
n <- 25000
values <- matrix(sprintf("%d:%.6f", rep(1:10, each = n), runif(n * 10)), n)
writeLines(paste(sample(c(-1, 1), n, replace = TRUE), do.call(paste, as.data.frame(values))), "big.txt")
run("vexsvm-scale", "-q", "big.txt", "big.whole")
run("vexsvm-train", "-q", "-s", "3", quakes_file, "quakes.whole")
# Runs the shell lines setup, then the command line in the background;
# stops it once its new file exists in A, runs the shell lines move while
# that file is still there, continues the command and then runs report.
# The script's output lines, with "moved" last when the move came during
# the run (up to five tries).
during_run <- function(setup, line, move, report = "") {
  for (attempt in 1:5) {
    unlink(c("A", "B", "link", "other"), recursive = TRUE)
    script <- paste(sep = "\n", setup,
      sprintf("%s & pid=$!", line),
      "moved=",
      "while kill -0 $pid 2>/dev/null; do",
      "  for f in A/.out.*; do",  # the new file is made in A either way
      "    if [ -e \"$f\" ]; then",
      sprintf("      kill -STOP $pid; if [ -e \"$f\" ]; then %s && moved=moved; fi; kill -CONT $pid; break 2", move),
      "    fi",
      "  done",
      "done",
      "wait $pid; echo \"status $?\"", report, "echo $moved")
    out <- sh(script)
    if (identical(out[length(out)], "moved")) break
  }
  out
}
moves <- list(
  list(name = "folder renamed", setup = "mkdir A", path = "A/out", move = "mv A B", lands = "B"),
  list(name = "link pointed elsewhere", setup = "mkdir A B && ln -s A link", path = "link/out",
       move = "ln -sfn B link", lands = "A"))
commands <- list(
  list(name = "scale", line = function(path) sprintf("%s -q big.txt %s", exe("vexsvm-scale"), path), whole = "big.whole"),
  list(name = "train", line = function(path) sprintf("%s -q -s 3 %s %s", exe("vexsvm-train"), q(quakes_file), path),
       whole = "quakes.whole"))
for (m in moves) {
  for (command in commands) {
    out <- during_run(m$setup, command$line(m$path), m$move)
    other <- setdiff(c("A", "B"), m$lands)
    check(identical(out[length(out) - 0:1], c("moved", "status 0")) &&
            same_bytes(file.path(m$lands, "out"), command$whole) &&
            identical(list.files(m$lands, all.files = TRUE, no.. = TRUE), "out") &&
            length(list.files(other, all.files = TRUE, no.. = TRUE)) == 0,
          paste(command$name, "with its", m$name, "during the run: output in", m$lands, "and nothing hidden;",
                paste(out, collapse = " ")))
  }
}

# --- the output's name swapped for a link to another file during the run
# (by whoever may write the folder): the new output takes what its file was
# when the run started (mode 600, a note), nothing of the other file (mode
# 755, its note, a capability where root can set one), which stays as it
# was.
capability <- identical(system2("id", "-u", stdout = TRUE), "0") && nzchar(Sys.which("setcap"))
if (!capability) cat("SKIP: a capability on the other file of a swapped name (setcap of libcap2-bin, as root)\n")
if (nzchar(Sys.which("setfattr"))) {
  mark <- function(path, mode, note) sprintf("chmod %s %s && setfattr -n user.note -v %s %s", mode, path, note, path)
  setup <- paste("mkdir A && echo old > A/out && echo other > other &&", mark("A/out", 600, "mine"), "&&",
                 mark("other", 755, "other"), if (capability) "&& setcap cap_net_raw+ep other")
  report <- paste("stat -c '%F %a' A/out other; getfattr --only-values -n user.note A/out other; echo;",
                  "echo \"capabilities: $(getcap A/out other | tr -s ' ' | tr '\\n' ' ')\"; cat other")
  out <- during_run(setup, sprintf("%s -q big.txt A/out", exe("vexsvm-scale")), "ln -sfn ../other A/out", report)
  check(identical(out, c("vexsvm-scale 0.7.2", "", "status 0", "regular file 600", "regular file 755", "mineother",
                         paste0("capabilities: ", if (capability) "other cap_net_raw=ep " else ""), "other", "moved")) &&
          same_bytes("A/out", "big.whole") && identical(list.files("A", all.files = TRUE, no.. = TRUE), "out"),
        paste("a name swapped for a link during the run lends nothing of the other file:", paste(out, collapse = " | ")))
} else {
  cat("SKIP: a swapped name (setfattr of attr is missing)\n")
}

# --- a kill between the two renames of scale -s, where no handler runs
# (strace ends the command with SIGKILL as it enters its second rename):
# the output is new and the -s file old, each whole under its one name;
# beside them the old output and the new -s file under their hidden names.
# A later run replaces both by renames (they have one name each) and
# leaves those two files as they were.
if (nzchar(Sys.which("strace")) && system2("strace", c("-o", "/dev/null", "true"), stdout = FALSE, stderr = FALSE) == 0L) {
  dir.create("k")
  for (f in c("data", "range")) writeLines(paste("old", f), paste0("old.", f))
  file.copy(c("old.data", "old.range"), c("k/x.scaled", "k/x.range"))
  # The first rename is renameat2's exchange; strace counts each call apart.
  killed <- system2("strace", c("-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                                "-e", "inject=renameat2:signal=KILL:when=2", "-e", "inject=rename,renameat:signal=KILL",
                                exe("vexsvm-scale"), "-q", "-s", "k/x.range", q(iris_file), "k/x.scaled"),
                    stdout = FALSE, stderr = FALSE)
  # Each file of k: its link count, inode and the start of its checksum.
  state <- function() sh("cd k && for f in .x.* x.*; do echo \"$(stat -c '%h %i' \"$f\") $(md5sum < \"$f\" | cut -c1-8)\"; done")
  md5 <- function(path) substr(tools::md5sum(path)[[1]], 1, 8)
  left <- hidden_in("k")
  after_kill <- state()
  run("vexsvm-scale", "-q", "-x", "0:1", "-s", "later.range", iris_file, "later.scaled")
  r <- run("vexsvm-scale", "-q", "-x", "0:1", "-s", "k/x.range", iris_file, "k/x.scaled")
  later <- state()
  # In order: the new -s file and the old output (hidden), the old -s file
  # and the new output.
  check(killed == 137L && length(left) == 2 && all(grepl("^[.]x[.](scaled|range)[.][A-Za-z0-9]{6}$", left)) &&
          identical(sub(" .* ", " ", after_kill),
                    paste("1", c(md5("ref.range"), md5("old.data"), md5("old.range"), md5("ref.scaled")))) &&
          r$status == 0L && identical(later[1:2], after_kill[1:2]) && all(substr(later, 1, 2) == "1 ") &&
          !identical(later[4], after_kill[4]) &&
          same_bytes("k/x.scaled", "later.scaled") && same_bytes("k/x.range", "later.range"),
        paste("scale -s killed between its renames, then run again: status", killed, "|",
              paste(after_kill, collapse = ", "), "|", paste(later, collapse = ", ")))
} else {
  cat("SKIP: a kill between the renames of scale -s (strace, which injects it, is missing or cannot trace)\n")
}

# --- the exchange of scale -s failing, and what undoes or ends it failing
# (strace injects each failure): an exchange that fails for any reason but
# "cannot exchange" fails the command with both files old; EINVAL renames
# the two one after the other; an old output that cannot be put back, or
# removed once both are in place, is named with its hidden name.
if (nzchar(Sys.which("strace")) && system2("strace", c("-o", "/dev/null", "true"), stdout = FALSE, stderr = FALSE) == 0L) {
  dir.create("e")
  # LeakSanitizer cannot run under a tracer: the sanitized tree's runs end
  # without it here.
  asan <- Sys.getenv("ASAN_OPTIONS")
  if (nzchar(asan)) Sys.setenv(ASAN_OPTIONS = paste0(asan, ":detect_leaks=0"))
  cases <- list(
    list(name = "an exchange that fails", inject = "renameat2:error=EIO", status = 1L, scaled = "old", range = "old",
         last = "failed writing to file: e/x.scaled: Input/output error", hidden = FALSE),
    list(name = "an exchange the file system cannot make", inject = "renameat2:error=EINVAL", status = 0L,
         scaled = "ref", range = "ref", last = "", hidden = FALSE),
    list(name = "an exchange back that fails", inject = c("renameat:error=EIO", "renameat2:error=EIO:when=2"),
         status = 1L, scaled = "ref", range = "old",
         last = paste("failed writing to file: e/x.range: Input/output error; e/x.scaled stays new: its old file",
                      "could not be put back (Input/output error) and is left as HIDDEN"), hidden = TRUE),
    list(name = "a removal of the old output that fails", inject = "unlinkat:error=EIO", status = 0L,
         scaled = "ref", range = "ref",
         last = "Warning: the old e/x.scaled could not be removed (Input/output error): it is left as HIDDEN",
         hidden = TRUE),
    # Held back until both outputs are in place; then the command ends by
    # the signal.
    list(name = "SIGTERM at the exchange", inject = "renameat2:signal=TERM", status = 143L, scaled = "ref",
         range = "ref", last = "", hidden = FALSE))
  for (c in cases) {
    unlink(file.path("e", list.files("e", all.files = TRUE, no.. = TRUE)))
    writeLines("old data", "e/x.scaled")
    writeLines("old range", "e/x.range")
    injections <- as.vector(rbind("-e", paste0("inject=", c$inject)))
    out <- suppressWarnings(system2("strace", c("-f", "-o", "/dev/null", "-e", "trace=renameat,renameat2,unlinkat",
                                                injections, exe("vexsvm-scale"), "-q", "-s", "e/x.range", q(iris_file),
                                                "e/x.scaled"), stdout = TRUE, stderr = FALSE))
    status <- attr(out, "status")
    if (is.null(status)) status <- 0L
    left <- hidden_in("e")
    last <- sub("HIDDEN", file.path("e", paste(left, collapse = " ")), c$last, fixed = TRUE)
    holds <- function(path, which) {
      if (which == "ref") same_bytes(path, paste0("ref.", sub(".*[.]", "", path)))
      else identical(readLines(path), paste("old", if (grepl("scaled", path)) "data" else "range"))
    }
    check(identical(status, c$status) && identical(out[length(out)], if (nzchar(last)) last else "") &&
            holds("e/x.scaled", c$scaled) && holds("e/x.range", c$range) &&
            length(left) == as.integer(c$hidden) &&
            (!c$hidden || identical(readLines(file.path("e", left)), "old data")),
          paste("scale -s with", c$name, "| status", status, "|", paste(out, collapse = " | "), "|",
                paste(left, collapse = " ")))
  }
  if (nzchar(asan)) Sys.setenv(ASAN_OPTIONS = asan)
} else {
  cat("SKIP: failures of the renames of scale -s (strace, which injects them, is missing or cannot trace)\n")
}

# --- a folder turned read-only between the write and the commit (strace
# fails the renames and the removals with EROFS): the command fails with
# its outputs as they were, and its message names every new file it could
# not remove, which stays.
if (nzchar(Sys.which("strace")) && system2("strace", c("-o", "/dev/null", "true"), stdout = FALSE, stderr = FALSE) == 0L) {
  dir.create("ro")
  asan <- Sys.getenv("ASAN_OPTIONS")
  if (nzchar(asan)) Sys.setenv(ASAN_OPTIONS = paste0(asan, ":detect_leaks=0"))
  cases <- list(list(command = c("vexsvm-scale", "-q", "-s", "ro/x.range", iris_file, "ro/x.scaled"),
                     outputs = c("ro/x.scaled", "ro/x.range"), references = c("ref.scaled", "ref.range")),
                list(command = c("vexsvm-predict", "-q", iris_file, "ref.model", "ro/p.out"), outputs = "ro/p.out",
                     references = "ref.out"))
  for (c in cases) {
    unlink(file.path("ro", list.files("ro", all.files = TRUE, no.. = TRUE)))
    for (f in c$outputs) writeLines("old", f)
    out <- suppressWarnings(system2("strace", c("-f", "-o", "/dev/null", "-e", "trace=renameat,renameat2,unlinkat",
                                                "-e", "inject=renameat,renameat2,unlinkat:error=EROFS",
                                                exe(c$command[1]), q(c$command[-1])), stdout = TRUE, stderr = FALSE))
    left <- file.path("ro", hidden_in("ro"))
    # Each output's new file, as the message names it, in the outputs' order.
    new_file <- vapply(c$outputs, function(f) {
      found <- left[startsWith(basename(left), paste0(".", basename(f), "."))]
      if (length(found) == 1) found else "?"
    }, "")
    expected <- paste0("failed writing to file: ", c$outputs[1], ": Read-only file system",
                       paste0("; the new content of ", c$outputs, " could not be removed (Read-only file system)",
                              " and is left as ", new_file, collapse = ""))
    check(identical(attr(out, "status"), 1L) && identical(out[length(out)], expected) && length(left) == length(c$outputs) &&
            all(vapply(c$outputs, function(f) identical(readLines(f), "old"), TRUE)) &&
            all(mapply(same_bytes, new_file, c$references)),
          paste(c$command[1], "in a folder turned read-only at the commit names what it leaves:", paste(out, collapse = " | "),
                "|", paste(left, collapse = " ")))
  }
  if (nzchar(asan)) Sys.setenv(ASAN_OPTIONS = asan)
} else {
  cat("SKIP: a folder turned read-only at the commit (strace, which injects it, is missing or cannot trace)\n")
}

# --- two runs of scale -s on one pair of outputs at once: the later commit
# waits for the earlier one, and the pair is one run's. The first run
# (preloaded pause_between_renames.c) stops between its two renames; the
# second starts then, and must wait for the first's lock (/proc/locks shows
# it waiting), not put its pair in place around the first's last rename,
# which left the data of one run with the ranges of the other.
cc <- Sys.which("cc")
preload <- file.path(work, "pause_between_renames.so")
if (nzchar(cc) && file.exists("/proc/locks") &&
    system2(cc, c("-shared", "-fPIC", "-o", preload, file.path(Sys.getenv("VEX_CLI_TESTS"), "pause_between_renames.c"),
                  "-ldl")) == 0L) {
  dir.create("pair")
  for (f in c("pair/x.scaled", "pair/x.range")) writeLines("old", f)
  run("vexsvm-scale", "-q", "-x", "0:1", "-s", "zero.range", iris_file, "zero.scaled")
  asan <- Sys.getenv("ASAN_OPTIONS")
  preload_asan <- paste(c(if (nzchar(asan)) asan, "verify_asan_link_order=0"), collapse = ":")
  # Waits (two minutes at most) until the shell condition holds.
  until <- function(condition) sprintf("for i in $(seq 12000); do %s && break; sleep 0.01; done", condition)
  ended <- "{ s=$(cut -d' ' -f3 /proc/$b/stat 2>/dev/null); [ -z \"$s\" ] || [ \"$s\" = Z ]; }"
  out <- sh(paste(sep = "\n",
    sprintf("LD_PRELOAD=%s ASAN_OPTIONS=%s PAUSE_MARK=pair/paused PAUSE_GO=pair/go %s -q -x 0:1 -s pair/x.range %s pair/x.scaled >/dev/null & a=$!",
            q(preload), q(preload_asan), exe("vexsvm-scale"), q(iris_file)),
    until("[ -e pair/paused ]"),
    sprintf("%s -q -s pair/x.range %s pair/x.scaled >/dev/null & b=$!", exe("vexsvm-scale"), q(iris_file)),
    until(paste(ended, "|| grep -Eq \"^[0-9]+: -> FLOCK +ADVISORY +WRITE +$b \" /proc/locks")),
    sprintf("%s && echo 'second ended' || echo 'second waits'", ended),
    "touch pair/go; wait $a; echo \"first $?\"; wait $b; echo \"second $?\""))
  unlink(c("pair/paused", "pair/go"))
  check(identical(out, c("second waits", "first 0", "second 0")) && same_bytes("pair/x.scaled", "ref.scaled") &&
          same_bytes("pair/x.range", "ref.range") && length(hidden_in("pair")) == 0,
        paste("two runs of scale -s on one pair: the second waits and the pair is its own;", paste(out, collapse = " | "),
              "| range", if (same_bytes("pair/x.range", "zero.range")) "of the first run" else "not of the first run"))
} else {
  cat("SKIP: two runs on one pair (no C compiler to build pause_between_renames.c, or no /proc/locks)\n")
}

# --- append-only places: an output that takes only appends is refused at
# once, before the work (no solver line is printed), and left as it was; in
# an append-only folder, where nothing can be renamed or removed, outputs
# are written in place.
dir.create("af")
for (f in c("appended", "af/out")) writeLines("old", f)
if (system2("chattr", c("+a", "appended", "af"), stdout = FALSE, stderr = FALSE) == 0L) {
  refused <- "failed to open appended: Operation not permitted."
  for (args in list(c("vexsvm-train", iris_file, "appended"), c("vexsvm-predict", iris_file, "ref.model", "appended"),
                    c("vexsvm-scale", iris_file, "appended"), c("vexsvm-scale", "-s", "appended", iris_file, "x.out"))) {
    r <- run(args[1], args[-1])
    check_failure(r, refused, paste(paste(args, collapse = " "), "into an append-only file"))
    check(!grepl("optimization", r$text) && identical(readLines("appended"), "old"),
          paste(args[1], "refuses the append-only file before the work"))
  }
  inode <- file.info("af/out", extra_cols = TRUE)$inode
  r <- run("vexsvm-scale", "-q", "-s", "af/range", iris_file, "af/out")
  listing <- list.files("af", all.files = TRUE, no.. = TRUE)
  written_in_place <- identical(file.info("af/out", extra_cols = TRUE)$inode, inode)
  system2("chattr", c("-a", "appended", "af"))
  check(r$status == 0L && same_bytes("af/out", "ref.scaled") && same_bytes("af/range", "ref.range") &&
          written_in_place && identical(listing, c("out", "range")),
        paste("scale into an append-only folder: written in place, nothing hidden;", paste(listing, collapse = " ")))
} else {
  cat("SKIP: append-only files (chattr +a needs CAP_LINUX_IMMUTABLE and a file system that has the attribute)\n")
}

# --- an open that fails for want of descriptors says so, whichever file it
# is (the output's new file, the data): "Input/output error" or no reason
# at all were printed. Under the higher limits the run may succeed.
# Descriptors that R leaves open to its children are closed first. The
# sanitizers' runtime (their options in the environment) needs descriptors
# of its own and fails under such limits.
close_others <- "for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done 2>/dev/null"
limits <- if (nzchar(Sys.getenv("ASAN_OPTIONS"))) integer(0) else 4:8
if (length(limits) == 0) cat("SKIP: descriptor limits (the sanitizers' runtime needs descriptors of its own)\n")
for (limit in limits) {
  unlink("lim.model")
  out <- sh(sprintf("%s; ulimit -n %d; %s -q %s lim.model; echo \"status $?\"", close_others, limit,
                    exe("vexsvm-train"), q(iris_file)))
  refused <- length(out) == 4 && grepl("^failed to open .*: Too many open files[.]$", out[3]) && out[4] == "status 1"
  trained <- identical(out[length(out)], "status 0") && same_bytes("lim.model", "ref.model")
  check(refused || (trained && limit > 4),
        paste("train under ulimit -n", limit, "names the reason or trains:", paste(out, collapse = " | ")))
}
check(length(hidden_in(".")) == 0, "no hidden file left by the refused opens")

# --- a folder given as the scaling parameter file is named as one, as data
# and model folders are.
dir.create("range.d")
check_failure(run("vexsvm-scale", "-q", "-r", "range.d", iris_file, "x.out"), "range.d is a directory, not a file",
              "scale -r with a folder")

finish()
