// The window program.
#include "sms_gui/startup.hpp"

int main(int argc, char** argv) { return sms_gui::run(argc, argv); }
