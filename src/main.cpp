#include "host/program.h"

int main(int argc, char** argv) { return morvanta::host::Program::Main(argc, argv); }
