# Recordings: the upload queue, the uploader and the player.
