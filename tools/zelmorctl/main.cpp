// zelmorctl: the operators' tool for zelmord (see Ctl.h and docs/zelmorctl.md).
#include "Ctl.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return ctlMain(args, stdout, stderr);
}
