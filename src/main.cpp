/*
 * Passes the process arguments to Program::Main and returns its exit code.
 */
#include "app/program.h"

int main(int argc, char** argv) { return morvanta::app::Program::Main(argc, argv); }
