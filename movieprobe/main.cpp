#include "Probe.h"

int main(int argc, char** argv)
{
    return movieprobe::run(argc, argv);
}
