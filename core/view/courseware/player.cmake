# The local media player: demuxing, decoding, output and clock.
