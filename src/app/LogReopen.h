// Reopening the log files by name, for log rotation (SIGHUP).
//
// log4cpp's own FileAppender::reopen closes the appender's descriptor and
// stores a new one while other threads may be writing through it (a line
// could go to a closed or, worse, reused descriptor). Here the file is opened
// anew and put in place of the old one with dup2, which the kernel does in
// one step: a concurrent line lands either in the old file or in the new one.
#pragma once

// Reopens the file of every file appender attached to a log category.
// Returns the number of files that could not be reopened (0: all were, or
// there are none); those go on writing to their old file.
int reopenLogFiles();
