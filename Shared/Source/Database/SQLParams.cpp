/*
 * Walks the SQL text once, copying it into the result while replacing each parameter reference
 * with "?" and recording its name in Positions in the same order. Literals, quoted identifiers and
 * comments are copied whole, so a colon or question mark inside them is never taken as a
 * parameter.
 */
#include "Database/SQLParams.h"

#include <cctype>

namespace vorlak {

namespace {

bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_'; }
bool IsNameChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$'; }

}  // namespace

TSQLParamScan ScanSQLParams(const std::string& sql) {
    TSQLParamScan r;
    r.SQL.reserve(sql.size());
    const std::size_t n = sql.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        // A doubled quote (as in 'it''s') skips both characters and stays inside; the next single
        // quote ends the run, and j then points just past it.
        if (c == '\'' || c == '"') {
            // Literal or quoted identifier; a doubled quote stays inside.
            std::size_t j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
                    ++j;
                    break;
                }
                ++j;
            }
            if (j > n) j = n;
            r.SQL.append(sql, i, j - i);
            i = j;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t j = sql.find('\n', i);
            // The line comment is copied together with its newline; without one it runs to the end
            // of the text.
            j = (j == std::string::npos) ? n : j + 1;
            r.SQL.append(sql, i, j - i);
            i = j;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t j = sql.find("*/", i + 2);
            j = (j == std::string::npos) ? n : j + 2;
            r.SQL.append(sql, i, j - i);
            i = j;
        } else if (c == '?') {
            r.SQL.push_back('?');
            // A "?" written as such gets the empty name, so Positions stays at one entry per
            // marker.
            r.Positions.emplace_back();
            ++i;
        } else if (c == ':' && i + 1 < n && IsNameStart(static_cast<unsigned char>(sql[i + 1]))) {
            std::size_t j = i + 1;
            std::string name;
            while (j < n && IsNameChar(static_cast<unsigned char>(sql[j]))) {
                // Characters past MaxParamNameLength are still consumed, only not kept, so the
                // tail of a long name does not leak into the text.
                if (name.size() < MaxParamNameLength)
                    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[j]))));
                ++j;
            }
            r.SQL.push_back('?');
            r.Positions.push_back(std::move(name));
            i = j;
        } else if (c == ':' && i + 2 < n && sql[i + 1] == '"') {
            // :"Quoted Name" keeps its case; an unterminated one is copied unchanged.
            std::size_t close = sql.find('"', i + 2);
            // For :"" or a quote that never closes, only the colon is copied; the quote is then
            // scanned as a quoted identifier on the next pass.
            if (close == std::string::npos || close == i + 2) {
                r.SQL.push_back(c);
                ++i;
            } else {
                std::string name = sql.substr(i + 2, close - i - 2);
                if (name.size() > MaxParamNameLength) name.resize(MaxParamNameLength);
                r.SQL.push_back('?');
                r.Positions.push_back(std::move(name));
                i = close + 1;
            }
        } else {
            r.SQL.push_back(c);
            ++i;
        }
    }
    return r;
}

}  // namespace vorlak
