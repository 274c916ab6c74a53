/*
 * Hands the command line to `run` and returns its result as the exit status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return brushloom::run(argc, argv); }
