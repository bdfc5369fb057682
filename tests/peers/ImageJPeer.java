// ImageJ as a peer of the tests, run headless by Java's single-file source launcher, so that one
// JVM does all the writing or all the reading of a test:
//
//   write WIDTH HEIGHT PAGES BITS SAMPLES OUT ...   (groups of six) SAMPLES, PAGES frames of
//       16-bit little-endian samples back to back, stored by ImageJ's own TIFF writer as OUT: a
//       stack, or a single image when PAGES is 1.
//   read IN OUT ...   (pairs) IN as ImageJ opens it: OUT.txt says its stack size, channels,
//       slices, frames, width, height and bit depth, and OUT holds its samples in the form of
//       SAMPLES. Of a file ImageJ cannot open, OUT.txt says "not opened" and there is no OUT;
//       nor is there one of an image of other samples than 8 or 16-bit integers.
//
// Status 1 when a write fails; what ImageJ read is for the test to judge.
import ij.IJ;
import ij.ImagePlus;
import ij.ImageStack;
import ij.io.FileSaver;
import ij.process.ByteProcessor;
import ij.process.ImageProcessor;
import ij.process.ShortProcessor;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Paths;

public class ImageJPeer {
    public static void main(String[] arguments) throws IOException {
        boolean written = true;
        if (arguments.length > 0 && arguments[0].equals("write")) {
            for (int k = 1; k + 5 < arguments.length; k += 6) written &= write(arguments, k);
        } else {
            for (int k = 1; k + 1 < arguments.length; k += 2) read(arguments[k], arguments[k + 1]);
        }
        System.exit(written ? 0 : 1);
    }

    static boolean write(String[] arguments, int at) throws IOException {
        int width = Integer.parseInt(arguments[at]);
        int height = Integer.parseInt(arguments[at + 1]);
        int pages = Integer.parseInt(arguments[at + 2]);
        int bits = Integer.parseInt(arguments[at + 3]);
        ByteBuffer samples = ByteBuffer.wrap(Files.readAllBytes(Paths.get(arguments[at + 4])))
                                 .order(ByteOrder.LITTLE_ENDIAN);
        ImageStack stack = new ImageStack(width, height);
        for (int page = 0; page < pages; ++page) {
            ImageProcessor processor;
            if (bits == 8) {
                byte[] pixels = new byte[width * height];
                for (int k = 0; k < pixels.length; ++k) pixels[k] = (byte) samples.getShort();
                processor = new ByteProcessor(width, height, pixels);
            } else {
                short[] pixels = new short[width * height];
                for (int k = 0; k < pixels.length; ++k) pixels[k] = samples.getShort();
                processor = new ShortProcessor(width, height, pixels, null);
            }
            stack.addSlice(null, processor);
        }
        FileSaver saver = new FileSaver(new ImagePlus("peer", stack));
        String out = arguments[at + 5];
        return pages == 1 ? saver.saveAsTiff(out) : saver.saveAsTiffStack(out);
    }

    static void read(String in, String out) throws IOException {
        ImagePlus image = IJ.openImage(in);
        if (image == null) {
            Files.writeString(Paths.get(out + ".txt"), "not opened\n");
            return;
        }
        ImageStack stack = image.getStack();
        Files.writeString(Paths.get(out + ".txt"), stack.getSize() + " " + image.getNChannels() + " "
                                                       + image.getNSlices() + " " + image.getNFrames() + " "
                                                       + image.getWidth() + " " + image.getHeight() + " "
                                                       + image.getBitDepth() + "\n");
        int count = image.getWidth() * image.getHeight();
        ByteBuffer samples = ByteBuffer.allocate(2 * count * stack.getSize()).order(ByteOrder.LITTLE_ENDIAN);
        for (int slice = 1; slice <= stack.getSize(); ++slice) {
            Object pixels = stack.getPixels(slice);
            // Float and colour images have no samples of these depths: the bit depth says so.
            if (!(pixels instanceof byte[]) && !(pixels instanceof short[])) return;
            for (int k = 0; k < count; ++k) {
                int sample = pixels instanceof byte[] ? ((byte[]) pixels)[k] & 0xff
                                                      : ((short[]) pixels)[k] & 0xffff;
                samples.putShort((short) sample);
            }
        }
        Files.write(Paths.get(out), samples.array());
    }
}
