// The count files of both programs: one text line of serials, each written "%5d" and
// separated by one blank, without a line end.
#pragma once

// Writes count serials to the file (replacing it). 1 written, 0 when the file could not
// be written (nothing is reported: a lost count only makes the next names search further).
int write_serials(const char* path, const int* serials, int count);

// Reads count whole numbers from the file into serials. 1 when all were read (serials
// below 0 become 0), 0 otherwise (serials untouched).
int read_serials(const char* path, int* serials, int count);
