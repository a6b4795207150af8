// The process entry: the framework starts the window and calls kivo::main.
#include "framework/window.h"
#include "kivo/startup.h"

int main(int argc, char** argv) { return start_program(argc, argv, kivo::main); }
