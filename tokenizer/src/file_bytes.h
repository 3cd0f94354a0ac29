// Whole-file reads for the vocabulary loaders, which then parse the bytes with bounds checks.
#pragma once

#include <fstream>
#include <string>

// Reads the rest of an opened binary file into `bytes`; false on a read error.
bool read_file_bytes(std::ifstream& file, std::string& bytes);
