# In-process audio extraction to MP3.
