// The percentage that flash, slot and file writes show in place while they write:
// blanks first, then each percentage written over the last four columns.
#pragma once

// The blanks that the first percentage writes over.
void progress_begin(int blanks);
// "NNN%" over the last four columns, flushed at once.
void progress_show(int percent);
// "100%" and the end of the line.
void progress_end();
