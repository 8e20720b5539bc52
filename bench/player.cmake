# Local player decoding and audio extraction.
