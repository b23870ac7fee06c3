// obrinth-convert: an Android XML backup into conversation PDFs, without the window.
#include "dur_id_ave/cli.hpp"

int main(int argc, char** argv) { return dur_id_ave::cli::main(argc, argv); }
