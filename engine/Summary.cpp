// The summary finding "Repair" with its repair score and result page.
#include "Analyzer.h"

// Not built yet: no summary finding.
void Analyzer::addSummary()
{
}
