# Outputs that a rename would change (other names, another owner, mode bits,
# a mount on the file) or could not put in place (no free inode, a folder
# without write permission): written as svm-train writes its model on the
# same set-up (the oracle), in place where it writes in place. A replaced
# file keeps what svm-train's write keeps, and no more (a capability).
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

root <- identical(system2("id", "-u", stdout = TRUE), "0")
unshare_flags <- if (root) "-m" else "-rm"
can_mount <- system2("unshare", c(unshare_flags, "true"), stdout = FALSE, stderr = FALSE) == 0L
if (!can_mount) cat("SKIP: cases on mounts (no mount namespace of our own)\n")

# Users for the cases of another owner (root only): a writer and the
# colleague whose file it replaces, both in one group. Removed at the end,
# also when the script fails, and before, when an earlier run was killed.
group <- "vexshare"
users <- c(writer = "vexwriter", colleague = "vexcolleague")
shared <- tempfile("vexsvm-outputs-", tmpdir = "/tmp")  # where the users can reach
remove_users <- function() {
  for (u in users) system2("userdel", u, stdout = FALSE, stderr = FALSE)
  system2("groupdel", group, stdout = FALSE, stderr = FALSE)
}
cleanup <- new.env()
invisible(reg.finalizer(cleanup, function(e) {
  if (root) remove_users()
  unlink(shared, recursive = TRUE)
}, onexit = TRUE))
have_users <- FALSE
if (root) {
  remove_users()
  have_users <- system2("groupadd", group) == 0L &&
    all(vapply(users, function(u) system2("useradd", c("-M", "-g", group, u)) == 0L, TRUE))
}
if (!have_users) cat("SKIP: cases of another owner (users can only be made by root)\n")
dir.create(shared)
Sys.chmod(shared, "755", use_umask = FALSE)
protected_regular <- !identical(readLines("/proc/sys/fs/protected_regular", warn = FALSE), "0")

q <- shQuote
as_writer <- sprintf("setpriv --reuid=%s --regid=%s --init-groups", users[["writer"]], group)

# Trains with trainer on a fresh set-up (the case's shell lines, which leave
# `target` and maybe `other` in the current folder) and reports what became
# of the target: the exit status; its owner, group, mode and link count;
# whether it is the same file as before; whether its other name holds the
# same bytes; the hidden files left beside it.
probe <- function(case, trainer) {
  folder <- file.path(shared, paste0(case$name, "-", basename(trainer)))
  script <- paste(sep = "\n",
    sprintf("umask 022; mkdir %s && cd %s || exit 1", q(folder), q(folder)),
    case$setup,
    "before=$(stat -c %i target)",
    sprintf("%s %s -q %s target >/dev/null 2>&1; echo \"status $?\"", case$by, q(trainer), q(iris_file)),
    "stat -c '%U %G %a %h' target",
    "[ \"$(stat -c %i target)\" = \"$before\" ] && echo 'same file' || echo 'new file'",
    "if [ -e other ]; then cmp -s target other && echo 'other: same bytes' || echo 'other: differs'; fi",
    "echo \"hidden files: $(ls -A | grep -c '^[.]')\"",
    if (is.null(case$report)) "" else case$report)
  out <- if (case$mounts) {
    system2("unshare", c(unshare_flags, "sh", "-c", q(script)), stdout = TRUE, stderr = FALSE)
  } else {
    system2("sh", c("-c", q(script)), stdout = TRUE, stderr = FALSE)
  }
  out
}

# A file capability (root and setcap only) belongs to the file's content:
# the kernel drops it when the file is written, as svm-train writes its
# model, and a replacement does not take it.
have_setcap <- root && nzchar(Sys.which("setcap")) && nzchar(Sys.which("getcap"))
if (!have_setcap) cat("SKIP: a file capability (setcap and getcap of libcap2-bin, as root)\n")

me <- system2("id", "-un", stdout = TRUE)
my_group <- system2("id", "-gn", stdout = TRUE)
cases <- list(
  # Staged as before: the own file of a single name is replaced whole.
  list(name = "own", setup = "echo old > target", by = "", mounts = FALSE, staged = TRUE,
       expect = c("status 0", paste(me, my_group, "644 1"), "new file", "hidden files: 0")),
  list(name = "modebits", setup = "echo old > target && chmod 7644 target", by = "", mounts = FALSE,
       staged = TRUE, needs = root),
  list(name = "capability", setup = "echo old > target && setcap cap_net_raw+ep target", by = "", mounts = FALSE,
       staged = TRUE, needs = have_setcap, report = "echo \"capability: $(getcap target | cut -d' ' -f2)\""),
  list(name = "hardlink", setup = "echo old > target && ln target other", by = "", mounts = FALSE, staged = FALSE),
  list(name = "colleague", by = as_writer, mounts = FALSE, staged = FALSE, needs = have_users,
       setup = sprintf("chgrp %s . && chmod 2775 . && echo old > target && chown %s:%s target && chmod 664 target",
                       group, users[["colleague"]], group)),
  list(name = "sticky", by = as_writer, mounts = FALSE, staged = FALSE, needs = have_users,
       setup = sprintf("chmod 1777 . && echo old > target && chown %s:%s target && chmod 664 target",
                       users[["colleague"]], group)),
  list(name = "lockedfolder", by = as_writer, mounts = FALSE, staged = FALSE, needs = have_users,
       setup = sprintf("chmod 755 . && echo old > target && chown %s target", users[["writer"]])),
  list(name = "bindmount", setup = "echo old > other && : > target && mount --bind other target", by = "",
       mounts = TRUE, staged = FALSE, needs = can_mount),
  # The folder's file system holds the root, target and filler: no free inode.
  list(name = "noinode", by = "", mounts = TRUE, staged = FALSE, needs = can_mount,
       setup = "mount -t tmpfs -o size=1m,nr_inodes=3 tmpfs \"$PWD\" && cd \"$PWD\" && echo old > target && : > filler"))
for (case in cases) {
  if (!is.null(case$needs) && !case$needs) {
    cat(sprintf("SKIP: %s\n", case$name))
    next
  }
  ours <- probe(case, file.path(bin, "vexsvm-train"))
  peer <- probe(case, Sys.which("svm-train"))
  expected <- peer
  if (case$staged) expected[expected == "same file"] <- "new file"
  if (!is.null(case$expect)) expected <- case$expect
  # With fs.protected_regular no writer may open a colleague's file in a
  # world-writable sticky folder: both refuse it, before the work.
  writes <- !(case$name == "sticky" && protected_regular)
  check(identical(ours, expected) && identical(ours[1], if (writes) "status 0" else "status 1"),
        paste0(case$name, ": ", paste(ours, collapse = " | "), " (svm-train: ", paste(peer, collapse = " | "), ")"))
}

finish()
