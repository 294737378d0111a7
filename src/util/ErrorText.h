// The system's text for an errno value, safe from any thread.
#pragma once

#include <string>

std::string errorText(int err);
