# Region list parsing.
