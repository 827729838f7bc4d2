// cmd/rc-steering/main.cpp: the steering service's entry point (cmd/rc-steering/run.hpp).
#include "cmd/rc-steering/run.hpp"

int main(int argc, char** argv) { return cmd::Run(argc, argv); }
