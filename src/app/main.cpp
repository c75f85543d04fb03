/*
 * Passes the arguments after the program name to run_main and returns its result.
 */
#include "app/entry.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return velmora::app::run_main(std::vector<std::string>(argv + 1, argv + argc));
}
