#pragma once

#include <QImage>
#include <QString>
#include <QVector>
#include <cstdint>

// Clients of the live streams, as a viewer on another machine would be: libavformat opening
// the address and decoding what arrives, or a plain socket.

struct LiveRead {
  bool opened = false;
  QString error;
  QString videoCodec, audioCodec;
  int videoFrames = 0;       // decoded pictures
  int64_t audioSamples = 0;  // decoded samples per channel
  bool firstVideoIsKey = false;
};

// Opens url (waiting up to openTimeoutMs) and decodes video and audio for `seconds`.
LiveRead readLive(const QString& url, double seconds, int openTimeoutMs = 10000);

// Decodes the pictures with these indices (in stream order) of a recorded file, as RGB32.
QVector<QImage> decodePictures(const QString& path, const QVector<int>& indices);

int freeTcpPort();

// A plain HTTP client on 127.0.0.1. receiveBuffer > 0 shrinks the socket's receive buffer, so a
// client that never reads is noticed soon. Returns the socket, or -1.
int connectLoopback(int port, int receiveBuffer = 0);
bool sendGet(int fd);
// The status code of the response, reading only its first line; -1 on failure.
int readStatus(int fd, int timeoutMs);
// Reads and discards until the peer closes, an error, or the time is up; returns the bytes read.
int64_t drain(int fd, int timeoutMs);
