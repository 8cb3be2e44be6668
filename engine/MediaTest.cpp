// The media test: parsers tried at locations spread over the file.
#include "Analyzer.h"

// No parser is registered yet: every location is tested with none, so nothing is found.
void Analyzer::performExtensiveMediaTestFrom(int, int)
{
}

bool Analyzer::performMediaTest(bool)
{
    return false;
}
