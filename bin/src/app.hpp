#pragma once
// The program: entry, start-up, the simulation clock and shutdown. main() only forwards here.
namespace msim::app {
int run(int argc, char** argv);
}
