// File names from outside (a USB stick) as the console and the install log show them.
#pragma once

#include <string>

// The name with each control character as a C escape (\n, \r, \t, else \xNN), so that
// a name can neither forge a line nor send the terminal a control sequence.
std::string printable_name(const std::string& name);
