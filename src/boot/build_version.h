// The program's version: the project's version and git's description of the
// source tree it was built from, "1.0.0 (v1.0.0-3-gabc1234-dirty)".
#pragma once

extern const char kBuildVersion[];
