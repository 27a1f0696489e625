#include "app/entry.hpp"

int main(int argc, char** argv) { return korvel::app::run_main(argc, argv); }
