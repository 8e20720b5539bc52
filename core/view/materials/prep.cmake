# Material records, package preparation and audio conversion.
