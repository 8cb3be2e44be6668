// The data-integrity test: how well slices of the file compress.
#include "Analyzer.h"

// Not built yet: no verdict, no sample.
bool Analyzer::performZipTest()
{
    return true;
}

bool Analyzer::performPlainExtract()
{
    return true;
}
