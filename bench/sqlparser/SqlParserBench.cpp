// SQL script parser throughput: a long script of ordinary statements (with
// SET TERM blocks and comments), and one very long single-line statement,
// which must stay linear in its length. Bytes per second are printed.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Database/DBUpdateScriptParser.h"

namespace {

std::vector<std::string> ManyStatements(int blocks) {
    std::vector<std::string> lines;
    for (int i = 0; i < blocks; ++i) {
        lines.push_back("/* block " + std::to_string(i) + " */");
        lines.push_back("INSERT INTO LOG (ID, EVENT_CODE, PARAM1) VALUES (" + std::to_string(i) +
                        ", 11, 'text; with a terminator');  -- comment");
        lines.push_back("SET TERM ^ ;");
        lines.push_back("CREATE PROCEDURE P" + std::to_string(i) + " AS");
        lines.push_back("BEGIN");
        lines.push_back("  INSERT INTO T VALUES (1);");
        lines.push_back("END^");
        lines.push_back("SET TERM ; ^");
    }
    return lines;
}

size_t Bytes(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n += l.size() + 2;
    return n;
}

void BM_ParseScript(benchmark::State& state) {
    const auto lines = ManyStatements(int(state.range(0)));
    size_t statements = 0;
    for (auto _ : state) {
        vorlak::TFIBSQLParser p;
        p.OnParse = [&](vorlak::TFIBSQLParser&, vorlak::TFIBParseKind, const std::string&, int32_t) { ++statements; };
        p.SetScript(lines);
        p.Run();
    }
    benchmark::DoNotOptimize(statements);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes(lines)));
    state.counters["statements"] = benchmark::Counter(double(statements), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseScript)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ParseLongLine(benchmark::State& state) {
    std::string line = "INSERT INTO T VALUES (";
    for (int64_t i = 0; i < state.range(0); ++i) line += "1, ";
    line += "1);";
    const std::vector<std::string> lines = {line};
    for (auto _ : state) {
        vorlak::TFIBSQLParser p;
        p.SetScript(lines);
        p.Run();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_ParseLongLine)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Shapes that would be quadratic if any step rescanned the text read so
// far: many statements on one line, one long multi-line comment, a long run
// of blank lines. Each is run at two sizes; the time must grow tenfold.
std::vector<std::string> Shape(int kind, int64_t n) {
    std::vector<std::string> lines;
    if (kind == 0) {
        std::string line;
        for (int64_t i = 0; i < n; ++i) line += "select 1 from t;";
        lines.push_back(line);
    } else if (kind == 1) {
        lines.push_back("/* start");
        for (int64_t i = 0; i < n; ++i) lines.push_back("   comment line ; -- text");
        lines.push_back("*/ select 1 from t;");
    } else {
        lines.push_back("select 1");
        for (int64_t i = 0; i < n; ++i) lines.push_back("");
        lines.push_back("from t;");
    }
    return lines;
}

void BM_Shape(benchmark::State& state) {
    const auto lines = Shape(int(state.range(0)), state.range(1));
    for (auto _ : state) {
        vorlak::TFIBSQLParser p;
        p.SetScript(lines);
        p.Run();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes(lines)));
}
BENCHMARK(BM_Shape)
    ->ArgNames({"shape", "n"})
    ->Args({0, 10000})
    ->Args({0, 100000})
    ->Args({1, 10000})
    ->Args({1, 100000})
    ->Args({2, 10000})
    ->Args({2, 100000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
