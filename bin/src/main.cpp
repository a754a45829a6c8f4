/*
 * Hands the command line to the application and returns its status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return msim::app::run(argc, argv); }
