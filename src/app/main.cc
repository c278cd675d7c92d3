/*
 * Hands the command line to Run and returns its exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return qv::app::Run(argc, argv); }
