// The process entry: the framework starts the window and calls vesk::main.
#include "framework/window.h"
#include "vesk/startup.h"

int main(int argc, char** argv) { return start_program(argc, argv, vesk::main); }
