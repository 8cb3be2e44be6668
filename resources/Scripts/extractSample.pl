#!/usr/bin/perl
# Cuts a sample out of a damaged file for a technician to study.
#
#   extractSample.pl FILE OFFSET INTERVAL LENGTH
#
# Pieces of LENGTH bytes start at OFFSET and then every INTERVAL bytes; they are
# written one after the other to "extract" in the current folder, where the
# repair request takes the sample from. The first piece ends at the end of the
# file when it reaches it; a later piece is taken only when it fits whole, so
# that evenly spaced segments are never followed by a stub. FILE is only read.
# One line per piece goes to standard output.
use strict;
use warnings;
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_NOCTTY SEEK_SET);

if (@ARGV != 4) {
    print STDERR "usage: extractSample.pl FILE OFFSET INTERVAL LENGTH\n";
    exit 2;
}
my ($file, @numbers) = @ARGV;
for my $n (@numbers) {
    if ($n !~ /^[0-9]{1,18}$/) {
        print STDERR "extractSample: not a byte count: $n\n";
        exit 2;
    }
}
my ($offset, $interval, $length) = @numbers;
if ($interval == 0) {
    print STDERR "extractSample: the interval must be above 0\n";
    exit 2;
}

# Opened without waiting (a FIFO or a device would block the open itself), then
# judged by what was opened, not by the name, which may have been swapped since.
sysopen(my $in, $file, O_RDONLY | O_NONBLOCK | O_NOCTTY)
    or do { print STDERR "extractSample: cannot read $file: $!\n"; exit 1 };
if (!-f $in) {
    print STDERR "extractSample: not a regular file: $file\n";
    exit 1;
}
binmode $in;
my $size = -s _;

# Made afresh and never through a link; renamed into place once complete.
my $partial = "extract.partial";
unlink $partial;
sysopen(my $out, $partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
    or do { print STDERR "extractSample: cannot write $partial: $!\n"; exit 1 };
binmode $out;

my $chunk = 1 << 20;
my $total = 0;
for (my $start = $offset, my $k = 0; $start < $size; $start += $interval, $k++) {
    last if $k > 0 && $start + $length > $size;
    my $left = $length;
    $left = $size - $start if $start + $left > $size;
    print "piece at $start: $left bytes\n";
    sysseek($in, $start, SEEK_SET) or do { print STDERR "extractSample: cannot seek: $!\n"; exit 1 };
    while ($left > 0) {
        my $want = $left < $chunk ? $left : $chunk;
        my $got = sysread($in, my $buffer, $want);
        if (!defined $got) { print STDERR "extractSample: read error: $!\n"; exit 1 }
        last if $got == 0;
        my $written = 0;
        while ($written < $got) {
            my $w = syswrite($out, $buffer, $got - $written, $written);
            if (!defined $w) { print STDERR "extractSample: write error: $!\n"; exit 1 }
            $written += $w;
        }
        $left -= $got;
        $total += $got;
    }
}
close($out) or do { print STDERR "extractSample: write error: $!\n"; exit 1 };
rename($partial, "extract") or do { print STDERR "extractSample: cannot rename: $!\n"; exit 1 };
print "sample: $total bytes\n";
exit 0;
