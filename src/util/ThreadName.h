// Names the calling thread (as `top -H`, `ps -L` and /proc/<pid>/task/*/comm
// show it). Linux keeps at most 15 characters; a longer name is cut.
#pragma once

void setThreadName(const char* name);
