// Media statistics, brands and hints.
#include "Analyzer.h"

// No statistics yet: no media is ever identified.
QString Analyzer::mediaFound()
{
    return QStringLiteral("NotIdentified");
}
