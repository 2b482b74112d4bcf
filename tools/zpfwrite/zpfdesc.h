// System-file writer: builds a system file (*.zpf) of any record version
// 22 to 25 from a readable description.
//
// Description syntax (one item a line; '#' at the start of a line or after a
// blank, outside double quotes, starts a comment):
//   [system NAME]      starts a block of watches; NAME is its system name
//     version = 25     record version of the block (22, 23, 24 or 25)
//     magic = ...      block header magic (default QUORVANE___LFH__)
//     nWatches = n     stored watch count (default: the watches that follow)
//     nNextBlock = n   stored next-block offset (default: computed)
//   [watch]            starts a watch of the current block
//   [input]            starts an input card of the current watch
//   [output]           starts an output card of the current watch
//   field = value      sets a field of the current record, named as in the
//                      record; integers in decimal or 0x hex; texts as they
//                      stand, or in double quotes
// usInputs and usOutputs default to the number of cards that follow.
#pragma once

#include <string>
#include <vector>

// Builds the file image; false with a message naming the line on error.
// `checked`: a description that holds no block, a version other than 22 to
// 25 or a watch without a map is refused (turned off only to make malformed
// files for tests).
bool zpfBuildFromDescription(const std::string& text, std::vector<unsigned char>* image, std::string* error,
                             bool checked = true);
