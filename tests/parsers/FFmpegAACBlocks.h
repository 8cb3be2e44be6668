#pragma once
// Raw data blocks of FFmpeg's AAC encoder, for the tests of the sound between frames.
#include <QByteArray>

// Raw data blocks 1 and 2 of a stereo 128 kbit/s recording by FFmpeg 5.1 (from
// the ADTS stream of `ffmpeg -c:a aac`, headers taken off), the first in full.
inline const QByteArray kFirstBlock = QByteArray::fromHex(
    "de02004c61766335392e33372e3130300042551ffffffff00262d74c8410b52f6ef3e7db8e38719d65a48ab24548e4e748104dd30ff0acd"
    "06e2ec9d8df4998bfe12c93337f86d6ffd7069743d35c9398bf3be1de9bd65c4ef59ce55f53f95eb3e0b79ceb5dc5719d7b39d0b23a16271"
    "d8dc55c6cda0d9b1b62b0d6b1372b2dca76b5599ea59ea5927d6cd5f9abf48d3358e7d6cfad9f5b3eaa52fcd61aa6ba6ce9b3a2b515a9b3a"
    "6c69b1998ccce9b3a2b515a8b3a6c6663331998d15a8ad456a2944944be494494494f14f144944944be4be494494f14f144944be4be4be49"
    "4f14f14f14f144be4be17c97de29e14514514514514514514514514c0fc3e1d4bdbbcf9f6e38e1c67596922ac91523939d2040000000000"
    "00000000000000001c");
inline const QByteArray kSecondBlock = QByteArray::fromHex(
    "214c6cfe07fc7fc7fc4c5a29badc34a26dd5644add666f6f3c716dbd5cd3c73f8b81abbfedf71ad5caa7e9d135ad5d506d4ecd581f4bcf"
    "3cc246d293d2d6b39533f3b9ff424b5b531669e8e6cdb693635b3b0aa991db9f36d7b6d6d9e0db54e34dc3055516999cc944c2a5abf590");

