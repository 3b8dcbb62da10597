#pragma once

#include <QString>

namespace quorvi {
struct Places;
}

namespace quorvi::airing {

// quorvi [--pasta DIR] --importar-pecas LISTA.csv: each line "arquivo;anunciante;campanha;peca"
// (a relative file from the list's folder) becomes a piece of the catalog's library; what was
// imported and what was refused, and why, is printed in Portuguese. Exit code 0 when every line
// was imported, 1 when any was refused or the catalog could not be opened.
int importPiecesCommand(int argc, char** argv, const Places& places, const QString& list);

// quorvi [--pasta DIR] --verificar ARQUIVO: matches a sound or video file against the library
// and prints one airing a line, "peca;inicio;fim;pontuacao" (seconds from the file's start).
int verifyFileCommand(int argc, char** argv, const Places& places, const QString& file);

}  // namespace quorvi::airing
