#!/usr/bin/ruby
# What a user with libvips (through its Ruby binding) would run in place of pixdif, for the
# benchmark: (FIRST + OFFSET - SECOND), wrapped to SECOND's bits, as an uncompressed TIFF.
#
#   vips_peer.rb FIRST SECOND OUTPUT OFFSET
#
# Both inputs are read sequentially, so vips streams them in strips over all its threads. Every
# page of a stack is read, as one tall image: a second input of one page is repeated down every
# page of the first, and the result is saved as pages again. Only 8 and 16-bit samples are handled.
# PEER_COMPRESSION=deflate, zstd or lzw in the environment saves the result so, with the horizontal
# predictor, at vips's default level.
require "vips"

abort "usage : vips_peer.rb FIRST SECOND OUTPUT OFFSET" unless ARGV.length == 4
first_path, second_path, output_path, offset = ARGV
first = Vips::Image.new_from_file(first_path, access: :sequential, n: -1)
second = Vips::Image.new_from_file(second_path, access: :sequential, n: -1)
page_height = second.get_typeof("page-height").zero? ? second.height : second.get("page-height")
pages = first.height / (first.get_typeof("page-height").zero? ? first.height : first.get("page-height"))
# A frame repeated is read again from its first row for every page: sequential access forbids that.
if second.height == page_height && pages > 1
  second = Vips::Image.new_from_file(second_path).replicate(1, pages)
end
format, mask = second.format == :uchar ? [:uchar, 0xff] : [:ushort, 0xffff]
# The sum of the difference and the offset is wider than the samples (vips widens it); masking to
# the result's bits before the cast is what makes it wrap instead of clip.
result = ((first - second + (offset.to_i & mask)) & mask).cast(format)
result = result.copy
result.set_type(GObject::GINT_TYPE, "page-height", page_height)
compression = (ENV["PEER_COMPRESSION"] || "none").to_sym
result.tiffsave(output_path, compression: compression, predictor: :horizontal)
