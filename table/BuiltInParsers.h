#pragma once
// The parser table's members: the framework's parsers and the codec family, in the
// media test's order. It sits above both, so neither library knows the other's list.
namespace parserRegistry {
// Registers the parser classes Kestrova ships (once per process).
void addBuiltIns();
}  // namespace parserRegistry
