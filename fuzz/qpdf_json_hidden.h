// Force-included into the PDF module in the fuzz build. qpdf 11's JSON.hh keeps a
// std::vector<JSON> in a class nested in JSON, which clang rejects against libstdc++ in
// C++20 and later (the vector's destructor is needed before JSON is complete). The module
// never uses JSON, so a declaration stands in for the header.
#pragma once
#define JSON_HH
class JSON;
